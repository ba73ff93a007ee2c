// Carrying protected data over from one data key to the next. The five protected customer
// fields and the sync configuration file are ciphertext under the key that was installed when
// they were written; whenever a new key replaces it, they are read under the old key and written
// again under the new one, before anything the old key depends on goes away.
import { errorText, invoke, sql, type SqlStatement } from '@/app/bridge'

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

/** Reads every protected value under the key that is installed now. A field that this key
 *  cannot read is left out (it is not readable today either, and a retried carry-over finds
 *  the fields it already moved); a locked vault stops everything. */
export async function captureProtectedData(): Promise<ProtectedData> {
  const db = await sql.load(DATABASE)
  const rows = await sql.select<{ id: number } & StoredFields>(
    db,
    `SELECT id, ${PROTECTED_CUSTOMER_FIELDS.join(', ')} FROM customers ORDER BY id`,
  )
  const customers: CapturedCustomer[] = []
  for (const row of rows) {
    const stored = Object.fromEntries(PROTECTED_CUSTOMER_FIELDS.map((f) => [f, row[f] ?? null])) as StoredFields
    const plain: Partial<Record<Field, string>> = {}
    for (const field of PROTECTED_CUSTOMER_FIELDS) {
      const value = stored[field]
      if (!value) continue
      try {
        plain[field] = await invoke<string>('decrypt_data', { ciphertext: value })
      } catch (e) {
        if (errorText(e) === LOCKED) throw e
        console.warn(`Customer ${row.id}: field ${field} is not readable under the previous key and stays as stored:`, e)
      }
    }
    if (Object.keys(plain).length > 0) customers.push({ id: row.id, stored, plain })
  }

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

/** Writes the captured values under the key that is installed now: all customers in one
 *  transaction, then the sync configuration. When the configuration cannot be written the
 *  customers go back to their stored texts, so the data never ends up split across two keys. */
export async function writeProtectedData(data: ProtectedData): Promise<void> {
  if (data.customers.length > 0) {
    const statements: SqlStatement[] = []
    for (const c of data.customers) {
      const values = { ...c.stored }
      for (const field of PROTECTED_CUSTOMER_FIELDS) {
        const plain = c.plain[field]
        if (plain !== undefined) values[field] = await invoke<string>('encrypt_data', { plaintext: plain })
      }
      statements.push(updateStatement(c.id, values))
    }
    await sql.batch(await sql.load(DATABASE), statements)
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
