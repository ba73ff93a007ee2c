// Carrying protected data over from one data key to the next. The five protected customer
// fields and the sync configuration file are ciphertext under the key that was installed when
// they were written; whenever a new key replaces it, they are read under the old key and written
// again under the new one, before anything the old key depends on goes away.
import { errorText, invoke, sql, type SqlStatement } from '@/app/bridge'
import { decryptMany } from '@/data/db'

export const PROTECTED_CUSTOMER_FIELDS = ['name', 'address', 'postal_code', 'city', 'country'] as const
type Field = (typeof PROTECTED_CUSTOMER_FIELDS)[number]
type StoredFields = Record<Field, string | null>

interface CapturedCustomer {
  id: number
  stored: StoredFields
  // Only the fields that the old key could read; the others are left as they are stored.
  plain: Partial<Record<Field, string>>
}

export interface ProtectedData {
  customers: CapturedCustomer[]
  syncConfigLoaded: boolean
}

const DATABASE = 'sqlite:invoice.db'
const LOCKED = 'Vault is locked'

/** Reads every protected value under the key that is installed now, in a few bulk calls. A
 *  field that this key cannot read is left out (it is not readable today either, and a retried
 *  carry-over finds the fields it already moved); a locked vault stops everything. */
export async function captureProtectedData(): Promise<ProtectedData> {
  const db = await sql.load(DATABASE)
  const rows = await sql.select<{ id: number } & StoredFields>(
    db,
    `SELECT id, ${PROTECTED_CUSTOMER_FIELDS.join(', ')} FROM customers ORDER BY id`,
  )
  const wanted: { row: number; field: Field }[] = []
  const ciphertexts: string[] = []
  const stored = rows.map((row, i) => {
    const fields = Object.fromEntries(PROTECTED_CUSTOMER_FIELDS.map((f) => [f, row[f] ?? null])) as StoredFields
    for (const field of PROTECTED_CUSTOMER_FIELDS) {
      const value = fields[field]
      if (!value) continue
      wanted.push({ row: i, field })
      ciphertexts.push(value)
    }
    return fields
  })
  // A locked vault fails the whole call, so it cannot pass for a field that is merely unreadable.
  const answers = await decryptMany(ciphertexts)
  const plain = rows.map((): Partial<Record<Field, string>> => ({}))
  answers.forEach((answer, i) => {
    const { row, field } = wanted[i]
    if ('ok' in answer) plain[row][field] = answer.ok
    else console.warn(`Customer ${rows[row].id}: field ${field} is not readable under the previous key and stays as stored:`, answer.err)
  })
  const customers = rows
    .map((row, i) => ({ id: row.id, stored: stored[i], plain: plain[i] }))
    .filter((c) => Object.keys(c.plain).length > 0)

  let syncConfigLoaded = false
  if (await invoke<boolean>('sync_config_exists')) {
    try {
      syncConfigLoaded = await invoke<boolean>('sync_load_config')
    } catch (e) {
      if (errorText(e) === LOCKED) throw e
      console.warn('The sync configuration is not readable under the previous key and stays as stored:', e)
    }
  }
  return { customers, syncConfigLoaded }
}

function updateStatement(id: number, values: StoredFields): SqlStatement {
  return {
    query: `UPDATE customers SET ${PROTECTED_CUSTOMER_FIELDS.map((f) => `${f} = ?`).join(', ')} WHERE id = ?`,
    values: [...PROTECTED_CUSTOMER_FIELDS.map((f) => values[f]), id],
  }
}

/** How many `encrypt_data` calls are in flight at once: enough to keep the core busy between
 *  the page's answers, few enough that a failure stops the rest soon. */
const ENCRYPT_PIPELINE = 64

/** Encrypts each text under the installed key, keeping up to `ENCRYPT_PIPELINE` calls in flight.
 *  After a failure no further call starts, and the first failure is raised only once every
 *  started call has answered, so none is still running when the caller swaps the key back. */
async function encryptAll(plaintexts: readonly string[]): Promise<string[]> {
  const out: string[] = new Array(plaintexts.length)
  let next = 0
  let failed = false
  const worker = async () => {
    while (!failed && next < plaintexts.length) {
      const i = next++
      try {
        out[i] = await invoke<string>('encrypt_data', { plaintext: plaintexts[i] })
      } catch (e) {
        failed = true
        throw e
      }
    }
  }
  const settled = await Promise.allSettled(Array.from({ length: Math.min(ENCRYPT_PIPELINE, plaintexts.length) }, worker))
  const failure = settled.find((r) => r.status === 'rejected')
  if (failure) throw failure.reason
  return out
}

/** Writes the captured values under the key that is installed now: every field is encrypted
 *  first, then all customers change in one transaction, then the sync configuration. When the
 *  configuration cannot be written the customers go back to their stored texts, so the data
 *  never ends up split across two keys. */
export async function writeProtectedData(data: ProtectedData): Promise<void> {
  if (data.customers.length > 0) {
    const targets = data.customers.flatMap((c) =>
      PROTECTED_CUSTOMER_FIELDS.filter((f) => c.plain[f] !== undefined).map((field) => ({ c, field })),
    )
    const ciphertexts = await encryptAll(targets.map(({ c, field }) => c.plain[field]!))
    const values = new Map(data.customers.map((c) => [c, { ...c.stored }]))
    targets.forEach(({ c, field }, i) => (values.get(c)![field] = ciphertexts[i]))
    await sql.batch(
      await sql.load(DATABASE),
      data.customers.map((c) => updateStatement(c.id, values.get(c)!)),
    )
  }
  if (data.syncConfigLoaded) {
    try {
      await invoke('sync_save_config')
    } catch (e) {
      await restoreCustomers(data)
      throw e
    }
  }
}

/** Puts the customers' stored texts back as they were before `writeProtectedData`. */
export async function restoreCustomers(data: ProtectedData): Promise<void> {
  if (data.customers.length === 0) return
  await sql.batch(
    await sql.load(DATABASE),
    data.customers.map((c) => updateStatement(c.id, c.stored)),
  )
}

/** Undoes `writeProtectedData` entirely; the caller has put the old key back in place. */
export async function restoreProtectedData(data: ProtectedData): Promise<void> {
  await restoreCustomers(data)
  if (data.syncConfigLoaded) await invoke('sync_save_config')
}
