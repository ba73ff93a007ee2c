// The list screens read page by page: only the columns they show (never a stored document), in
// a fixed order, each page starting after the last row of the one before.
import { select } from './db'
import type { InvoiceListRow, ProductListRow, QuoteListRow } from './types'

export const LIST_PAGE_SIZE = 50

// Two invoices locked on two devices may share a number, each in its sent document; the list
// tells them apart by the suffix of the one created later, which is never stored.
const LISTED_INVOICE_NUMBER = [
  'CASE WHEN COALESCE(locked_at, \'\') <> \'\' AND EXISTS (SELECT 1 FROM invoices o WHERE o.invoice_number = invoices.invoice_number',
  '    AND o.id <> invoices.id AND COALESCE(o.locked_at, \'\') <> \'\' AND (COALESCE(o.created_at, \'\') < COALESCE(invoices.created_at, \'\')',
  '    OR (COALESCE(o.created_at, \'\') = COALESCE(invoices.created_at, \'\') AND COALESCE(o.uuid, \'\') < COALESCE(invoices.uuid, \'\'))))',
  "    THEN invoice_number || '-' || substr(uuid, 1, 4) ELSE invoice_number END AS invoice_number",
].join('\n')
const INVOICE_COLUMNS = `id, ${LISTED_INVOICE_NUMBER}, customer_name, invoice_date, due_date, total_amount, currency, status, locked_at`
const QUOTE_COLUMNS = 'id, quote_number, customer_name, quote_date, valid_until, total_amount, currency, status'
const PRODUCT_COLUMNS = 'id, name, description, unit_price, unit, tax_rate'

function limitOf(limit: number): number {
  return Math.max(1, Math.min(Math.floor(limit), 500))
}

// Newest document date first, the newest id first within one date.
function documentPage<T extends { id: number }>(table: string, columns: string, date: keyof T & string) {
  return (userId: number, after: T | null, limit: number): Promise<T[]> => {
    const where = after ? ` AND (${date}, id) < (?, ?)` : ''
    return select<T>(
      `SELECT ${columns} FROM ${table} WHERE user_id = ?${where}\n    ORDER BY ${date} DESC, id DESC LIMIT ?`,
      after ? [userId, after[date] as string, after.id, limitOf(limit)] : [userId, limitOf(limit)],
    )
  }
}

const invoicePage = documentPage<InvoiceListRow>('invoices', INVOICE_COLUMNS, 'invoice_date')
const quotePage = documentPage<QuoteListRow>('quotes', QUOTE_COLUMNS, 'quote_date')

/** The user's invoices after the given row. */
export function listInvoicePage(userId: number, after: InvoiceListRow | null = null, limit = LIST_PAGE_SIZE): Promise<InvoiceListRow[]> {
  return invoicePage(userId, after, limit)
}

/** One row of the invoices list, as it reads after a change; null when it is gone. */
export async function getInvoiceListRow(id: number): Promise<InvoiceListRow | null> {
  const rows = await select<InvoiceListRow>(`SELECT ${INVOICE_COLUMNS} FROM invoices WHERE id = ?`, [id])
  return rows[0] ?? null
}

/** The user's quotes after the given row. */
export function listQuotePage(userId: number, after: QuoteListRow | null = null, limit = LIST_PAGE_SIZE): Promise<QuoteListRow[]> {
  return quotePage(userId, after, limit)
}

export async function getQuoteListRow(id: number): Promise<QuoteListRow | null> {
  const rows = await select<QuoteListRow>(`SELECT ${QUOTE_COLUMNS} FROM quotes WHERE id = ?`, [id])
  return rows[0] ?? null
}

/** The user's products by name, after the given row. */
export function listProductPage(userId: number, after: ProductListRow | null = null, limit = LIST_PAGE_SIZE): Promise<ProductListRow[]> {
  const where = after ? ' AND (name, id) > (?, ?)' : ''
  return select<ProductListRow>(
    `SELECT ${PRODUCT_COLUMNS} FROM products WHERE user_id = ?${where}\n    ORDER BY name, id LIMIT ?`,
    after ? [userId, after.name, after.id, limitOf(limit)] : [userId, limitOf(limit)],
  )
}
