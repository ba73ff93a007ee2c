// Invoices and their items. Every write runs as one transaction; its outbox rows follow
// the commit.
import {
  asPassed,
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

/** The user's count of this year's numbers plus one, moved on past numbers in use: a number
 *  is unique in its whole table, and after a delete (or a document of another user or device)
 *  the count alone would repeat one. */
export async function nextDocumentNumber(
  table: 'invoices' | 'quotes',
  column: 'invoice_number' | 'quote_number',
  prefix: string,
  userId: number,
  now: Date,
): Promise<string> {
  const year = now.getFullYear()
  const pattern = `${prefix}${year}-%`
  const rows = await select<{ count: number }>(`SELECT COUNT(*) as count FROM ${table} WHERE user_id = ? AND ${column} LIKE ?`, [
    userId,
    pattern,
  ])
  const used = await select<{ number: unknown }>(`SELECT ${column} AS number FROM ${table} WHERE ${column} LIKE ?`, [pattern])
  const taken = new Set(used.map((r) => r.number))
  let count = rows[0]?.count ?? 0
  while (taken.has(documentNumber(prefix, year, count))) count++
  return documentNumber(prefix, year, count)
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

export async function updateInvoice(invoice: InvoiceUpdate): Promise<void> {
  const now = nowIso()
  const stored = await getInvoice(invoice.id)
  if (stored?.locked_at) throw LOCKED_INVOICE_UPDATE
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
  return updateDocument(INVOICE, id, update, invoice.items)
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
