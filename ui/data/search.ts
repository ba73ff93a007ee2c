// Searches over the user's lists (protected fields compare only after decryption) and the
// dashboard figures.
import type { SqlValue } from '@/app/bridge'
import { rowsAt, runInTransaction, select } from './db'
import { listCustomers } from './customers'
import { listInvoices } from './invoices'
import { listProducts } from './products'
import { listQuotes } from './quotes'
import type {
  CurrencyAmount,
  Customer,
  DashboardStats,
  Invoice,
  InvoicesByStatus,
  MonthlyTrendRow,
  Product,
  Quote,
  SearchResult,
} from './types'

const GLOBAL_LIMIT = 15

/** Case-insensitive substring match on the query as typed; NULL never matches. */
function matches(query: string, ...fields: unknown[]): boolean {
  const q = query.toLowerCase()
  return fields.some((f) => f !== null && f !== undefined && String(f).toLowerCase().includes(q))
}

function tooShort(query: string): boolean {
  return query.trim() === '' || query.length < 2
}

export async function searchCustomers(query: string, userId: number): Promise<Customer[]> {
  const customers = await listCustomers(userId)
  return customers.filter((c) => matches(query, c.name, c.email, c.company_name))
}

export async function searchProducts(query: string, userId: number): Promise<Product[]> {
  if (tooShort(query)) return []
  const products = await listProducts(userId)
  return products.filter((p) => matches(query, p.name, p.description))
}

export async function globalSearch(query: string, userId: number): Promise<SearchResult[]> {
  if (tooShort(query)) return []
  const results: SearchResult[] = []
  for (const c of await listCustomers(userId)) {
    if (matches(query, c.name, c.email, c.company_name, c.phone, c.city)) {
      results.push({ id: c.id, type: 'customer', title: c.name, subtitle: c.company_name || c.email || undefined })
    }
  }
  for (const i of await listInvoices(userId)) {
    if (matches(query, i.invoice_number, i.customer_name, i.notes)) {
      results.push({ id: i.id, type: 'invoice', title: i.invoice_number, subtitle: `${i.customer_name} - ${i.status}` })
    }
  }
  for (const q of await listQuotes(userId)) {
    if (matches(query, q.quote_number, q.customer_name, q.notes)) {
      results.push({ id: q.id, type: 'quote', title: q.quote_number, subtitle: `${q.customer_name} - ${q.status}` })
    }
  }
  return results.slice(0, GLOBAL_LIMIT)
}

interface RangeFilter {
  sql: string
  values: SqlValue[]
}

/** The range applies only with both bounds; inclusive, compared as text. */
function rangeFilter(column: string, from?: string | null, to?: string | null): RangeFilter {
  if (!from || !to) return { sql: '', values: [] }
  return { sql: ` AND ${column} >= ? AND ${column} <= ?`, values: [from, to] }
}

type Row = Record<string, unknown>

function num(v: unknown): number {
  return typeof v === 'number' ? v : 0
}

/** An invoice's currency; one stored without any is in euro, as new invoices are. */
const INVOICE_CURRENCY = "COALESCE(NULLIF(currency, ''), 'EUR')"

/** Sums per currency: the one asked for, and the others in code order. */
function splitByCurrency(rows: Row[], currency: string): { main: number; others: CurrencyAmount[] } {
  let main = 0
  const others: CurrencyAmount[] = []
  for (const row of rows) {
    if (row.currency === currency) main = num(row.total)
    else others.push({ currency: String(row.currency), amount: num(row.total) })
  }
  return { main, others }
}

/** The eight figures, read in one transaction so they agree with each other. Amounts of
 *  different currencies are never added: money counts in `currency` (the company's default)
 *  and the other currencies' sums come apart. */
export async function getDashboardStats(
  userId: number,
  from?: string | null,
  to?: string | null,
  currency: string = 'EUR',
): Promise<DashboardStats> {
  const inv = rangeFilter('invoice_date', from, to)
  const quo = rangeFilter('quote_date', from, to)
  const withInv = [userId, ...inv.values]
  const r = await runInTransaction([
    {
      query: `SELECT ${INVOICE_CURRENCY} as currency, COALESCE(SUM(total_amount), 0) as total FROM invoices WHERE user_id = ? AND status = 'paid'${inv.sql} GROUP BY 1 ORDER BY 1`,
      values: withInv,
    },
    {
      query: `SELECT ${INVOICE_CURRENCY} as currency, COUNT(*) as count, COALESCE(SUM(total_amount), 0) as total FROM invoices WHERE user_id = ? AND status = 'sent'${inv.sql} GROUP BY 1 ORDER BY 1`,
      values: withInv,
    },
    { query: 'SELECT COUNT(*) as count FROM customers WHERE created_by = ?', values: [userId] },
    {
      query: `SELECT COUNT(*) as total, SUM(CASE WHEN status = 'accepted' THEN 1 ELSE 0 END) as accepted FROM quotes WHERE user_id = ?${quo.sql}`,
      values: [userId, ...quo.values],
    },
    { query: `SELECT status, COUNT(*) as count FROM invoices WHERE user_id = ?${inv.sql} GROUP BY status`, values: withInv },
    { query: `SELECT * FROM invoices WHERE user_id = ?${inv.sql} ORDER BY created_at DESC LIMIT 5`, values: withInv },
    { query: `SELECT * FROM quotes WHERE user_id = ?${quo.sql} ORDER BY created_at DESC LIMIT 5`, values: [userId, ...quo.values] },
    {
      query: `SELECT customer_name, SUM(total_amount) as revenue FROM invoices WHERE user_id = ? AND status = 'paid'${inv.sql} AND ${INVOICE_CURRENCY} = ? GROUP BY customer_id ORDER BY revenue DESC LIMIT 5`,
      values: [...withInv, currency],
    },
  ])
  const first = (i: number): Row => rowsAt(r, i)[0] ?? {}
  const quotes = first(3)
  const quoteTotal = num(quotes.total)
  const invoicesByStatus: InvoicesByStatus = { draft: 0, sent: 0, paid: 0, cancelled: 0 }
  for (const row of rowsAt(r, 4)) invoicesByStatus[String(row.status)] = num(row.count)
  const revenue = splitByCurrency(rowsAt(r, 0), currency)
  const open = splitByCurrency(rowsAt(r, 1), currency)
  return {
    currency,
    totalRevenue: revenue.main,
    otherRevenue: revenue.others,
    openInvoicesCount: rowsAt(r, 1).reduce((n, row) => n + num(row.count), 0),
    openInvoicesValue: open.main,
    otherOpenInvoicesValue: open.others,
    customerCount: num(first(2).count),
    quoteConversionRate: quoteTotal > 0 ? (num(quotes.accepted) / quoteTotal) * 100 : 0,
    invoicesByStatus,
    recentInvoices: rowsAt(r, 5) as unknown as Invoice[],
    recentQuotes: rowsAt(r, 6) as unknown as Quote[],
    topCustomers: rowsAt(r, 7).map((row) => ({ name: row.customer_name as string, revenue: num(row.revenue) })),
  }
}

/** Paid revenue in `currency` and the count of invoices of every currency, per month. */
export async function getMonthlyTrend(
  userId: number,
  from?: string | null,
  to?: string | null,
  currency: string = 'EUR',
): Promise<MonthlyTrendRow[]> {
  const inv = rangeFilter('invoice_date', from, to)
  return select<MonthlyTrendRow>(
    [
      'SELECT',
      "    strftime('%Y-%m', invoice_date) as month,",
      `    COALESCE(SUM(CASE WHEN status = 'paid' AND ${INVOICE_CURRENCY} = ? THEN total_amount ELSE 0 END), 0) as revenue,`,
      '    COUNT(*) as count',
      '    FROM invoices',
      `    WHERE user_id = ?${inv.sql}`,
      "    GROUP BY strftime('%Y-%m', invoice_date)",
      '    ORDER BY month ASC',
    ].join('\n'),
    [currency, userId, ...inv.values],
  )
}
