// Invoices and their items. Every write runs as one transaction; its outbox rows follow
// the commit.
import {
  asPassed,
  execute,
  executedAt,
  isEmpty,
  newUuid,
  nowIso,
  orNull,
  rowsAt,
  select,
  upsertOf,
  write,
  type Statement,
} from './db'
import {
  CUSTOMER_COPY_COLUMNS,
  INVOICE,
  billedAppointment,
  createdChanges,
  deleteDocument,
  getWithItems,
  idByUuid,
  itemInsert,
  keepingAbsent,
  passedValues,
  readNew,
  updateDocument,
} from './documentItems'
import type { Invoice, InvoiceInput, InvoiceItem, InvoiceItemInput, InvoiceUpdate, InvoiceWithItems } from './types'

/** Document numbers: prefix, year, hyphen, count + 1 padded to four digits. */
export function documentNumber(prefix: string, year: number, count: number): string {
  return `${prefix}${year}-${String(count + 1).padStart(4, '0')}`
}

/** The base number of `number` for this prefix and year ("INV-2025-0007" and its suffixed
 *  duplicate "INV-2025-0007-2d28" both give 7), or null for a number of another form. */
export function baseNumber(number: string, prefix: string, year: number): number | null {
  const head = `${prefix}${year}-`
  if (!number.startsWith(head)) return null
  const digits = /^(\d+)(?:-|$)/.exec(number.slice(head.length))
  return digits ? Number(digits[1]) : null
}

/** The smallest base number above every one in use, so numbers run on without gaps: a suffixed
 *  duplicate counts as its base, so a number in use is never proposed. */
export function proposeNumber(prefix: string, year: number, used: readonly string[]): string {
  let highest = 0
  for (const number of used) highest = Math.max(highest, baseNumber(number, prefix, year) ?? 0)
  return documentNumber(prefix, year, highest)
}

/** The next number of this prefix and the local year, over every document of the table: a
 *  number is unique in its whole table, whichever user or device made it. */
export async function nextDocumentNumber(
  table: 'invoices' | 'quotes',
  column: 'invoice_number' | 'quote_number',
  prefix: string,
  _userId: number,
  now: Date,
): Promise<string> {
  const year = now.getFullYear()
  const used = await select<{ number: unknown }>(`SELECT ${column} AS number FROM ${table} WHERE ${column} LIKE ?`, [`${prefix}${year}-%`])
  return proposeNumber(
    prefix,
    year,
    used.map((r) => r.number).filter((n): n is string => typeof n === 'string'),
  )
}

export function nextInvoiceNumber(userId: number, now: Date = new Date()): Promise<string> {
  return nextDocumentNumber('invoices', 'invoice_number', 'INV-', userId, now)
}

export function createInvoice(invoice: InvoiceInput, items: InvoiceItemInput[] = []): Promise<number> {
  const now = nowIso()
  const uuid = newUuid()
  const statements: Statement[] = [
    {
      query: [
        'INSERT INTO invoices (uuid, invoice_number, user_id, customer_id, customer_name, customer_email, customer_phone,',
        '    customer_address, customer_postal_code, customer_city, customer_country, invoice_date, due_date,',
        '    delivery_date, reference_number, header_text, footer_text,',
        '    total_amount, status, notes, currency, created_at, updated_at)',
        '    VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
      ].join('\n'),
      values: [
        uuid,
        asPassed(invoice.invoice_number),
        asPassed(invoice.user_id),
        orNull(invoice.customer_id),
        asPassed(invoice.customer_name),
        orNull(invoice.customer_email),
        orNull(invoice.customer_phone),
        orNull(invoice.customer_address),
        orNull(invoice.customer_postal_code),
        orNull(invoice.customer_city),
        orNull(invoice.customer_country),
        asPassed(invoice.invoice_date),
        orNull(invoice.due_date),
        orNull(invoice.delivery_date),
        orNull(invoice.reference_number),
        orNull(invoice.header_text),
        orNull(invoice.footer_text),
        asPassed(invoice.total_amount),
        asPassed(invoice.status),
        orNull(invoice.notes),
        invoice.currency || 'EUR',
        now,
        now,
      ],
    },
  ]
  for (const item of items) {
    statements.push(itemInsert(INVOICE, item, uuid, true))
    const appointment = billedAppointment(item)
    if (appointment !== null) {
      statements.push({ query: `UPDATE appointments SET invoice_id = ${idByUuid(INVOICE)} WHERE id = ?`, values: [uuid, appointment] })
    }
  }
  const read = readNew(INVOICE, statements, uuid)
  return write(statements, (r) => ({ changes: createdChanges(INVOICE, r, read), answer: executedAt(r, 0).lastInsertId }))
}

export async function getInvoice(id: number): Promise<Invoice | null> {
  const rows = await select<Invoice>('SELECT * FROM invoices WHERE id = ?', [id])
  return rows[0] ?? null
}

export function getInvoiceWithItems(id: number): Promise<InvoiceWithItems | null> {
  return getWithItems<Invoice, InvoiceItem>(INVOICE, id)
}

export function listInvoices(userId: number): Promise<Invoice[]> {
  return select<Invoice>('SELECT * FROM invoices WHERE user_id = ? ORDER BY invoice_date DESC', [userId])
}

export function updateInvoice(invoice: InvoiceUpdate): Promise<void> {
  const now = nowIso()
  const id = invoice.id
  const kept = [...CUSTOMER_COPY_COLUMNS, 'due_date', 'delivery_date', 'reference_number', 'header_text', 'footer_text', 'total_amount', 'status']
  const update: Statement = {
    query: [
      'UPDATE invoices SET',
      ...keepingAbsent(kept),
      // An invoice that is no longer paid has no payment date.
      "    paid_at = CASE WHEN COALESCE(?, status) = 'paid' THEN paid_at ELSE NULL END,",
      ...keepingAbsent(['notes', 'currency']),
      '    updated_at = ?',
      '    WHERE id = ?',
    ].join('\n'),
    values: [...passedValues(invoice, kept), asPassed(invoice.status), ...passedValues(invoice, ['notes', 'currency']), now, id],
  }
  return updateDocument(INVOICE, id, update, invoice.items, { column: 'locked_at', refusal: LOCKED_INVOICE_UPDATE })
}

export const LOCKED_INVOICE_UPDATE = 'Cannot update a locked invoice'
export const INVOICE_ALREADY_LOCKED = 'Invoice is already locked'

/** Freezes the invoice with its final document, once: an invoice that is already locked keeps
 *  the document it was locked with (a second editor left open on it is refused). */
export function lockInvoice(id: number, pdfBase64: string): Promise<void> {
  const now = nowIso()
  return write(
    [
      {
        query: "UPDATE invoices SET locked_at = ?, pdf_data = ?, updated_at = ? WHERE id = ? AND (locked_at IS NULL OR locked_at = '')",
        values: [now, pdfBase64, now, id],
      },
      { query: 'SELECT * FROM invoices WHERE id = ?', values: [id] },
    ],
    (r) => {
      const row = rowsAt(r, 1)[0]
      if (!row) throw 'Invoice not found'
      if (executedAt(r, 0).rowsAffected === 0) throw INVOICE_ALREADY_LOCKED
      return { changes: upsertOf('invoices', row, 'lock'), answer: undefined }
    },
  )
}

export function deleteInvoice(id: number): Promise<void> {
  return deleteDocument(INVOICE, id, [{ query: 'UPDATE appointments SET invoice_id = NULL WHERE invoice_id = ?', values: [id] }], {
    column: 'locked_at',
    refusal: 'Cannot delete a locked invoice',
  })
}

const BILLED_APPOINTMENTS =
  'SELECT appointment_id FROM invoice_items WHERE invoice_id = ? AND appointment_id IS NOT NULL AND appointment_id <> 0'

/** Sets the status and marks the appointments billed by the items as paid. "paid" takes the
 *  payment date when one is given and keeps the stored one otherwise; any other status clears
 *  it. A locked invoice can still change status. */
export function updateInvoiceStatus(id: number, status: string, paidAt?: string | null): Promise<void> {
  const now = nowIso()
  const update: Statement =
    status !== 'paid'
      ? { query: 'UPDATE invoices SET status = ?, paid_at = NULL, updated_at = ? WHERE id = ?', values: [status, now, id] }
      : isEmpty(paidAt)
        ? { query: 'UPDATE invoices SET status = ?, updated_at = ? WHERE id = ?', values: [status, now, id] }
        : { query: 'UPDATE invoices SET status = ?, paid_at = ?, updated_at = ? WHERE id = ?', values: [status, paidAt!, now, id] }
  return write(
    [
      update,
      { query: `UPDATE appointments SET paid = 1 WHERE id IN (${BILLED_APPOINTMENTS})`, values: [id] },
      {
        query:
          'SELECT a.* FROM invoice_items i JOIN appointments a ON a.id = i.appointment_id\n' +
          '    WHERE i.invoice_id = ? AND i.appointment_id IS NOT NULL AND i.appointment_id <> 0 ORDER BY i.id',
        values: [id],
      },
      { query: 'SELECT * FROM invoices WHERE id = ?', values: [id] },
    ],
    (r) => ({
      changes: [...rowsAt(r, 2).flatMap((a) => upsertOf('appointments', a)), ...upsertOf('invoices', rowsAt(r, 3)[0])],
      answer: undefined,
    }),
  )
}

export async function getStoredInvoicePdf(id: number): Promise<string | null> {
  const rows = await select<{ pdf_data: string | null }>('SELECT pdf_data FROM invoices WHERE id = ?', [id])
  const pdf = rows[0]?.pdf_data
  return typeof pdf === 'string' && pdf !== '' ? pdf : null
}

/** Days from the invoice date to the due date of a new invoice. */
export const PAYMENT_TERM_DAYS = 14

/** Two sent invoices that share a number: both keep it in their stored documents; the list
 *  shows the one created later with `shown`. */
export interface SharedNumberNotice {
  number: string
  shown: string
  first: { customer_name: string | null; invoice_date: string | null }
  second: { customer_name: string | null; invoice_date: string | null }
}

type NoticeRow = { key: string; number: string }
type NoticeInvoice = { uuid: string; customer_name: string | null; invoice_date: string | null }

/** The notices sync left that two sent invoices share a number, each given once: what this
 *  answers is marked told. Notices whose invoices are not both here are kept for later. */
export async function takeSharedNumberNotices(): Promise<SharedNumberNotice[]> {
  const notices = await select<NoticeRow>(
    [
      "SELECT key, json_extract(value, '$.number') AS number FROM sync_state",
      "    WHERE key LIKE 'shared\\_number:%' ESCAPE '\\' AND json_extract(value, '$.told') IS NULL ORDER BY key",
    ].join('\n'),
  )
  const out: SharedNumberNotice[] = []
  for (const notice of notices) {
    const [firstUuid, secondUuid] = notice.key.slice('shared_number:'.length).split(':')
    const found = await select<NoticeInvoice>('SELECT uuid, customer_name, invoice_date FROM invoices WHERE uuid IN (?, ?)', [
      firstUuid ?? '',
      secondUuid ?? '',
    ])
    const first = found.find((r) => r.uuid === firstUuid)
    const second = found.find((r) => r.uuid === secondUuid)
    if (!first || !second) continue
    await execute("UPDATE sync_state SET value = json_set(value, '$.told', json('true')), updated_at = ? WHERE key = ?", [nowIso(), notice.key])
    out.push({
      number: notice.number,
      shown: `${notice.number}-${second.uuid.slice(0, 4)}`,
      first: { customer_name: first.customer_name, invoice_date: first.invoice_date },
      second: { customer_name: second.customer_name, invoice_date: second.invoice_date },
    })
  }
  return out
}
