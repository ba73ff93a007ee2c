// What invoices and quotes share: their item rows, reading a document back with its items, and
// the outbox changes of a write. The two kinds differ here only in their table names, and in an
// invoice item's link to the appointment it bills.
import type { BatchResult, SqlValue } from '@/bridge/bridge'
import {
  asPassed,
  deleteOf,
  itemDeletesOf,
  itemUpsertsOf,
  newUuid,
  orNull,
  rowsAt,
  select,
  upsertOf,
  uuidOf,
  write,
  type OutboxChange,
  type Statement,
} from './db'
import type { InvoiceItemInput, QuoteItemInput } from './types'

export interface DocumentKind {
  table: 'invoices' | 'quotes'
  items: 'invoice_items' | 'quote_items'
  /** The item column that names its document. */
  key: 'invoice_id' | 'quote_id'
}

export const INVOICE: DocumentKind = { table: 'invoices', items: 'invoice_items', key: 'invoice_id' }
export const QUOTE: DocumentKind = { table: 'quotes', items: 'quote_items', key: 'quote_id' }

type ItemInput = InvoiceItemInput | QuoteItemInput

/** The document's own copies of its customer's details. */
export const CUSTOMER_COPY_COLUMNS = [
  'customer_name',
  'customer_email',
  'customer_phone',
  'customer_address',
  'customer_postal_code',
  'customer_city',
  'customer_country',
] as const

/** `column = COALESCE(?, column)` lines of an UPDATE: an absent value keeps what is stored. */
export function keepingAbsent(columns: readonly string[]): string[] {
  return columns.map((c) => `    ${c} = COALESCE(?, ${c}),`)
}

/** The values for `keepingAbsent(columns)`, as passed. */
export function passedValues(record: object, columns: readonly string[]): SqlValue[] {
  return columns.map((c) => asPassed((record as Record<string, unknown>)[c]))
}

function isNoAppointment(id: unknown): boolean {
  return id === undefined || id === null || id === '' || id === 0
}

/** The appointment an invoice item bills, or none. */
export function billedAppointment(item: ItemInput): number | null {
  const id = (item as InvoiceItemInput).appointment_id
  return isNoAppointment(id) ? null : (id as number)
}

/** Inside one batch a new document's id is found by its fresh uuid. */
export function idByUuid(kind: DocumentKind): string {
  return `(SELECT id FROM ${kind.table} WHERE uuid = ?)`
}

/** A condition that a write's statements end with, and its values. */
interface Condition {
  text: string
  values: SqlValue[]
}

/** The insert of one item; `document` is the stored document's id, or with `isNew` the uuid of
 *  the document the same batch creates. With `unless`, it inserts nothing where that holds. */
export function itemInsert(kind: DocumentKind, item: ItemInput, document: SqlValue, isNew: boolean, unless?: Condition): Statement {
  const ref = isNew ? idByUuid(kind) : '?'
  const invoice = kind === INVOICE
  const columns = `uuid, ${kind.key}, ${invoice ? 'appointment_id, ' : ''}position, description, notes, quantity, unit, unit_price, tax_rate, discount, total`
  const marks = `?, ${ref}, ${invoice ? '?, ' : ''}?, ?, ?, ?, ?, ?, ?, ?, ?`
  return {
    query: unless
      ? `INSERT INTO ${kind.items} (${columns})\n    SELECT ${marks} WHERE 1${unless.text}`
      : `INSERT INTO ${kind.items} (${columns})\n    VALUES (${marks})`,
    values: [
      newUuid(),
      document,
      ...(invoice ? [billedAppointment(item)] : []),
      asPassed(item.position),
      asPassed(item.description),
      orNull(item.notes),
      asPassed(item.quantity),
      item.unit || 'piece',
      asPassed(item.unit_price),
      item.tax_rate || 0,
      item.discount || 0,
      asPassed(item.total),
      ...(unless?.values ?? []),
    ],
  }
}

/** A document and its items by position, or null. */
export async function getWithItems<D extends object, I>(kind: DocumentKind, id: number): Promise<(D & { items: I[] }) | null> {
  // Both asked for at once: the items need only the id, not the document's row.
  const [rows, items] = await Promise.all([
    select<D>(`SELECT * FROM ${kind.table} WHERE id = ?`, [id]),
    select<I>(`SELECT * FROM ${kind.items} WHERE ${kind.key} = ? ORDER BY position`, [id]),
  ])
  const document = rows[0]
  if (!document) return null
  return { ...document, items }
}

/** Appends the reads of a new document and its items; their outbox changes come from `createdChanges`. */
export function readNew(kind: DocumentKind, statements: Statement[], uuid: string): number {
  const at = statements.length
  statements.push({ query: `SELECT * FROM ${kind.table} WHERE uuid = ?`, values: [uuid] })
  statements.push({ query: `SELECT * FROM ${kind.items} WHERE ${kind.key} = ${idByUuid(kind)} ORDER BY id`, values: [uuid] })
  return at
}

/** The document, then each of its items. */
export function createdChanges(kind: DocumentKind, r: BatchResult[], read: number): OutboxChange[] {
  const row = rowsAt(r, read)[0]
  return [...upsertOf(kind.table, row), ...itemUpsertsOf(kind.items, rowsAt(r, read + 1), uuidOf(row))]
}

/** What refuses a write of a document: its lock column, set (a non-empty text), and the text the
 *  write is refused with. */
export interface DocumentLock {
  column: 'locked_at'
  refusal: string
}

/** An update of the document's own columns, then, with `items`, its items replaced, and the
 *  reads the outbox needs. Written as one transaction: old items as deletes, the new items as
 *  upserts, then the document. `update` ends in its WHERE clause. With `lock`, a locked document
 *  is refused with the lock's text, checked inside the transaction (a lock that a sync pass
 *  applies meanwhile comes before the check or after the write), and nothing changes. */
export async function updateDocument(
  kind: DocumentKind,
  id: number,
  update: Statement,
  items: ItemInput[] | undefined,
  lock?: DocumentLock,
): Promise<void> {
  const unless: Condition | undefined = lock
    ? { text: ` AND NOT EXISTS (SELECT 1 FROM ${kind.table} WHERE id = ? AND NULLIF(${lock.column}, '') IS NOT NULL)`, values: [id] }
    : undefined
  const guarded = (s: Statement): Statement =>
    unless ? { query: s.query + unless.text, values: [...(s.values ?? []), ...unless.values] } : s
  const statements: Statement[] = []
  if (lock) statements.push({ query: `SELECT NULLIF(${lock.column}, '') AS locked FROM ${kind.table} WHERE id = ?`, values: [id] })
  statements.push(guarded(update))
  let oldItems = -1
  if (items) {
    oldItems = statements.length
    statements.push({ query: `SELECT uuid FROM ${kind.items} WHERE ${kind.key} = ?`, values: [id] })
    statements.push(guarded({ query: `DELETE FROM ${kind.items} WHERE ${kind.key} = ?`, values: [id] }))
    for (const item of items) statements.push(itemInsert(kind, item, id, false, unless))
  }
  const read = statements.length
  statements.push({ query: `SELECT * FROM ${kind.table} WHERE id = ?`, values: [id] })
  if (items) statements.push({ query: `SELECT * FROM ${kind.items} WHERE ${kind.key} = ? ORDER BY id`, values: [id] })
  let refused = false
  await write(statements, (r) => {
    refused = lock !== undefined && rowsAt(r, 0)[0]?.locked != null
    if (refused) return { changes: [], answer: undefined }
    const row = rowsAt(r, read)[0]
    const changes: OutboxChange[] = []
    if (items) {
      changes.push(...itemDeletesOf(kind.items, rowsAt(r, oldItems)))
      changes.push(...itemUpsertsOf(kind.items, rowsAt(r, read + 1), uuidOf(row)))
    }
    changes.push(...upsertOf(kind.table, row))
    return { changes, answer: undefined }
  })
  if (refused && lock) throw lock.refusal
}

/** Deletes the document and its items in one transaction; `unlink` runs before the deletes and
 *  each of its statements ends in its WHERE clause. A document whose `lock` column is set is
 *  refused with the lock's text, checked inside the transaction, and nothing changes. */
export async function deleteDocument(
  kind: DocumentKind,
  id: number,
  unlink: Statement[] = [],
  lock?: DocumentLock,
): Promise<void> {
  const unlocked = lock
    ? { text: ` AND NOT EXISTS (SELECT 1 FROM ${kind.table} WHERE id = ? AND ${lock.column} IS NOT NULL)`, values: [id] }
    : { text: '', values: [] }
  const guarded = (s: Statement): Statement => ({ query: s.query + unlocked.text, values: [...(s.values ?? []), ...unlocked.values] })
  let refused = false
  await write(
    [
      { query: `SELECT id, uuid${lock ? `, ${lock.column} AS locked` : ''} FROM ${kind.table} WHERE id = ?`, values: [id] },
      { query: `SELECT uuid FROM ${kind.items} WHERE ${kind.key} = ?`, values: [id] },
      ...unlink.map(guarded),
      guarded({ query: `DELETE FROM ${kind.items} WHERE ${kind.key} = ?`, values: [id] }),
      guarded({ query: `DELETE FROM ${kind.table} WHERE id = ?`, values: [id] }),
    ],
    (r) => {
      const doc = rowsAt(r, 0)[0]
      refused = doc !== undefined && doc.locked !== undefined && doc.locked !== null
      if (refused) return { changes: [], answer: undefined }
      return { changes: [...itemDeletesOf(kind.items, rowsAt(r, 1)), ...deleteOf(kind.table, doc)], answer: undefined }
    },
  )
  if (refused && lock) throw lock.refusal
}
