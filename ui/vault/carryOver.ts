// Carrying protected data over from one data key to another. The five protected customer fields
// and the sync configuration file are ciphertext under the key that was installed when they were
// written; when another key replaces it, what the old key reads is written again under the new
// one. A value the old key does not read is left as it is stored, so a carry-over can be run
// again after it was cut short, or backwards to undo one: it moves only what is still behind.
import { errorText, invoke, type ExecuteResult } from '@/bridge/bridge'
import { decryptMany, encryptedCustomerFields, encryptMany, outboxWritten, select, upsertOf, write } from '@/data/db'
import type { Customer } from '@/data/types'

const PROTECTED_CUSTOMER_FIELDS = encryptedCustomerFields
type Field = (typeof PROTECTED_CUSTOMER_FIELDS)[number]

const LOCKED = 'Vault is locked'

/** Installs a data key in the core. */
export type KeyInstall = () => Promise<unknown>

export interface CarryProgress {
  /** Customers with protected fields, known once they are read. */
  customers: number | null
  /** Share of the work done, from 0 to 1. */
  done: number
}

export interface Carried {
  customers: number
  syncConfig: boolean
}

interface Captured {
  row: Customer
  plain: Partial<Record<Field, string>>
}

// Only a row still as it was read: a row the sync engine wrote meanwhile on its own connection
// (every write stamps updated_at) keeps what that write stored. This layer's own writes wait for
// the carry-over (movingProtectedFields).
const UPDATE = `UPDATE customers SET ${PROTECTED_CUSTOMER_FIELDS.map((f) => `${f} = ?`).join(', ')} WHERE id = ? AND updated_at IS ?`

/**
 * Moves every protected value that the source key reads to the target key: the customers in one
 * transaction with their outbox rows, then the sync configuration file. `source` installs the
 * source key (null: it is installed now); `target` installs the target key, which stays
 * installed. The caller holds the protected fields (`movingProtectedFields`) meanwhile.
 *
 * A failure before the transaction changes nothing stored; one after it (the sync configuration)
 * leaves the customers moved and the file not, which another run in either direction sorts out.
 */
export async function carryProtectedData(
  source: KeyInstall | null,
  target: KeyInstall,
  progress: (p: CarryProgress) => void = () => {},
): Promise<Carried> {
  if (source) await source()
  // Whole rows: the outbox rows carry each one as stored.
  const rows = await select<Customer>('SELECT * FROM customers ORDER BY id')
  const wanted: { row: number; field: Field }[] = []
  const ciphertexts: string[] = []
  const captured: Captured[] = rows.map((row, i) => {
    for (const field of PROTECTED_CUSTOMER_FIELDS) {
      const value = row[field]
      if (typeof value !== 'string' || value === '') continue
      wanted.push({ row: i, field })
      ciphertexts.push(value)
    }
    return { row, plain: {} }
  })
  const withFields = new Set(wanted.map((w) => w.row)).size
  // Each field is decrypted once and encrypted once; the transaction is the last tenth.
  const work = Math.max(1, ciphertexts.length * 2)
  let done = 0
  const step = (n: number) => progress({ customers: withFields, done: ((done += n) / work) * 0.9 })
  progress({ customers: withFields, done: 0 })

  // A locked vault fails the whole call, so it cannot pass for a field that is merely unreadable.
  const answers = await decryptMany(ciphertexts, step)
  let unreadable = 0
  let firstError = ''
  answers.forEach((answer, i) => {
    const { row, field } = wanted[i]
    if ('ok' in answer) captured[row].plain[field] = answer.ok
    else if (unreadable++ === 0) firstError = answer.err
  })
  if (unreadable > 0) {
    // Under the target key already, or under neither: either way there is nothing to move.
    console.warn(`${unreadable} protected fields are not readable under the previous key and stay as stored; the first:`, firstError)
  }
  const moving = captured.filter((c) => Object.keys(c.plain).length > 0)

  let syncConfigLoaded = false
  if (await invoke<boolean>('sync_config_exists')) {
    try {
      syncConfigLoaded = await invoke<boolean>('sync_load_config')
    } catch (e) {
      if (errorText(e) === LOCKED) throw e
      console.warn('The sync configuration is not readable under the previous key and stays as stored:', e)
    }
  }

  await target()
  let updated = 0
  if (moving.length > 0) {
    const targets = moving.flatMap((c) => PROTECTED_CUSTOMER_FIELDS.filter((f) => c.plain[f] !== undefined).map((field) => ({ c, field })))
    const sealed = await encryptMany(
      targets.map(({ c, field }) => c.plain[field]!),
      (n) => step(n * (ciphertexts.length / Math.max(1, targets.length))),
    )
    const next = moving.map((c) => ({ ...c.row }))
    const at = new Map(moving.map((c, i) => [c, i]))
    sealed.forEach((answer, i) => {
      if ('err' in answer) throw answer.err
      ;(next[at.get(targets[i].c)!] as Record<string, unknown>)[targets[i].field] = answer.ok
    })
    updated = await write(
      next.map((row) => ({ query: UPDATE, values: [...PROTECTED_CUSTOMER_FIELDS.map((f) => row[f] ?? null), row.id, row.updated_at ?? null] })),
      (results) => {
        const written = next.filter((_, i) => (results[i] as ExecuteResult).rowsAffected === 1)
        return { changes: written.flatMap((row) => upsertOf('customers', row)), answer: written.length }
      },
    )
    if (updated < moving.length) {
      console.warn(`${moving.length - updated} customers changed while they were carried over and keep what was written meanwhile`)
    }
    // Their outbox rows are in before anything that depends on the move is written.
    await outboxWritten()
  }
  if (syncConfigLoaded) await invoke('sync_save_config')
  progress({ customers: withFields, done: 1 })
  return { customers: updated, syncConfig: syncConfigLoaded }
}
