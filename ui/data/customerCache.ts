// Decrypted customers, kept while the data key stays the same, so that a list of thousands of
// customers is decrypted once and not on every visit or keystroke. A write of this layer updates
// the cache; a change of the key (a lock, an unlock, a new password) empties it; a write by
// another connection (the sync engine) is noticed by SQLite's data version and reloads the list.
import { onDataKeyChange } from '@/bridge/bridge'
import { compareCodePoints, decryptMany, encryptedCustomerFields, onDataLayerReset, select } from './db'
import type { Customer } from './types'

/** Ciphertext to plain text: under one key a ciphertext always opens to the same text. */
const plain = new Map<string, string>()

interface Stamp {
  version: number
  count: number
}

interface UserList {
  stamp: Stamp
  byId: Map<number, Customer>
  sorted: Customer[] | null
}

// Customers read per select while the cache fills.
const LOAD_PART = 1000

const lists = new Map<number, UserList>()
const loads = new Map<number, Promise<UserList>>()
// Bumped by every clear: work started before it must not fill the cache after it.
let generation = 0

export function clearCustomerCache(): void {
  plain.clear()
  lists.clear()
  loads.clear()
  generation++
}

onDataKeyChange(clearCustomerCache)
onDataLayerReset(clearCustomerCache)

/** A pair the layer made itself when it encrypted a field: reading it back needs no call. */
export function rememberPlain(ciphertext: unknown, plaintext: unknown): void {
  if (typeof ciphertext === 'string' && ciphertext !== '' && typeof plaintext === 'string') plain.set(ciphertext, plaintext)
}

export interface Readout {
  customer: Customer
  /** The first field's error when the customer is unreadable. */
  error: string | null
}

const INDEX_PREFIX = /^ciphertexts\[\d+\]: /

/** The rows with their protected fields decrypted: known ciphertexts from the cache, the others
 *  in bulk. A field that does not open reads null and marks its customer unreadable. */
export async function decryptCustomerRows(rows: Customer[]): Promise<Readout[]> {
  const started = generation
  const missing: string[] = []
  const wanted = new Set<string>()
  for (const row of rows) {
    for (const field of encryptedCustomerFields) {
      const v = row[field]
      if (typeof v === 'string' && v !== '' && !plain.has(v) && !wanted.has(v)) {
        wanted.add(v)
        missing.push(v)
      }
    }
  }
  const opened = new Map<string, string>()
  const failed = new Map<string, string>()
  if (missing.length > 0) {
    const answers = await decryptMany(missing)
    answers.forEach((answer, i) => {
      if ('ok' in answer) opened.set(missing[i], answer.ok)
      else failed.set(missing[i], answer.err.replace(INDEX_PREFIX, ''))
    })
    if (generation === started) for (const [c, p] of opened) plain.set(c, p)
  }
  return rows.map((row) => {
    const customer: Customer = { ...row }
    let error: string | null = null
    for (const field of encryptedCustomerFields) {
      const v = row[field]
      if (typeof v !== 'string' || v === '') continue
      const text = opened.get(v) ?? plain.get(v)
      if (text !== undefined) {
        customer[field] = text
      } else {
        ;(customer as Record<string, unknown>)[field] = null
        error ??= failed.get(v) ?? 'Decryption failed - invalid key or corrupted data'
      }
    }
    if (error !== null) customer.unreadable = true
    return { customer, error }
  })
}

// The data version changes when another connection commits; the count catches rows written
// past this layer on its own connection.
async function stampOf(userId: number): Promise<Stamp> {
  const rows = await select<Stamp>(
    'SELECT (SELECT data_version FROM pragma_data_version) AS version, COUNT(*) AS count FROM customers WHERE created_by = ?',
    [userId],
  )
  return { version: rows[0]?.version ?? -1, count: rows[0]?.count ?? 0 }
}

// The ids that end each part of LOAD_PART rows, in id order: every row falls in exactly one
// part, whatever is written while the parts are read.
async function partEnds(userId: number): Promise<number[]> {
  const rows = await select<{ id: number }>(
    'SELECT id FROM (SELECT id, ROW_NUMBER() OVER (ORDER BY id) AS n FROM customers WHERE created_by = ?) WHERE n % ? = 0 ORDER BY id',
    [userId, LOAD_PART],
  )
  return rows.map((r) => r.id)
}

function load(userId: number, stamp: Stamp): Promise<UserList> {
  const running = loads.get(userId)
  if (running) return running
  const started = generation
  const loading = (async () => {
    // All parts asked for at once, each decrypted as it comes: the core reads the next part
    // while the page reads the one before, and no answer of the bridge holds them all.
    const ends = await partEnds(userId)
    const parts = [...ends, null].map((end, k) => {
      const after = k === 0 ? -1 : ends[k - 1]
      const rows =
        end === null
          ? select<Customer>('SELECT * FROM customers WHERE created_by = ? AND id > ? ORDER BY id', [userId, after])
          : select<Customer>('SELECT * FROM customers WHERE created_by = ? AND id > ? AND id <= ? ORDER BY id', [userId, after, end])
      return rows.then((r) => (r.length > 0 ? decryptCustomerRows(r) : []))
    })
    const read = (await Promise.all(parts)).flat()
    const list: UserList = { stamp, byId: new Map(read.map((r) => [r.customer.id, r.customer])), sorted: null }
    if (generation === started) lists.set(userId, list)
    return list
  })()
  loads.set(userId, loading)
  const forget = () => {
    if (loads.get(userId) === loading) loads.delete(userId)
  }
  loading.then(forget, forget)
  return loading
}

// Code-point order of the plain names; customers whose name cannot be read come last.
function byName(a: Customer, b: Customer): number {
  const an = a.name as string | null
  const bn = b.name as string | null
  if (an === null || bn === null) return an === null ? (bn === null ? a.id - b.id : 1) : -1
  return compareCodePoints(an, bn) || a.id - b.id
}

/** The user's customers, decrypted, in code-point order of their names. */
export async function cachedCustomers(userId: number): Promise<Customer[]> {
  const stamp = await stampOf(userId)
  let list = lists.get(userId)
  if (!list || list.stamp.version !== stamp.version || list.stamp.count !== stamp.count) list = await load(userId, stamp)
  list.sorted ??= [...list.byId.values()].sort(byName)
  return list.sorted.slice()
}

/** Puts a row this layer has just written (as stored, ciphertexts included) into the cache. */
export async function storeCustomer(row: Customer): Promise<void> {
  const list = lists.get(row.created_by)
  if (!list) return
  const started = generation
  const [read] = await decryptCustomerRows([row])
  if (generation !== started || lists.get(row.created_by) !== list) return
  if (!list.byId.has(row.id)) list.stamp.count++
  list.byId.set(row.id, read.customer)
  list.sorted = null
}

/** Takes a customer this layer has just deleted out of the cache. */
export function forgetCustomer(id: number): void {
  for (const list of lists.values()) {
    if (list.byId.delete(id)) {
      list.stamp.count--
      list.sorted = null
    }
  }
}
