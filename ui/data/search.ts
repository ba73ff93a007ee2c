// Searches (customers in the cache of decrypted customers, documents in SQL with a limit) and
// the dashboard figures.
import type { SqlValue } from '@/bridge/bridge'
import { rowsAt, runInTransaction, select } from './db'
import { listCustomers } from './customers'
import { listProducts } from './products'
import { foldedGlobPatterns, foldedMatch, foldText } from './fold'
import type {
  CurrencyAmount,
  Customer,
  DashboardStats,
  InvoicesByStatus,
  MonthlyTrendRow,
  Product,
  RecentInvoice,
  RecentQuote,
  SearchResult,
} from './types'

export const GLOBAL_SEARCH_LIMIT = 15

/** Substring match on the query as typed, letter case and accents ignored (see fold.ts); NULL
 *  never matches. */
function matches(query: string, ...fields: unknown[]): boolean {
  return foldedMatch(foldText(query), ...fields)
}

function tooShort(query: string): boolean {
  return query.trim() === '' || query.length < 2
}

/** The user's readable customers whose name, email or company name contains the query. */
export async function searchCustomers(query: string, userId: number): Promise<Customer[]> {
  const customers = await listCustomers(userId)
  return customers.filter((c) => !c.unreadable && matches(query, c.name, c.email, c.company_name))
}

export async function searchProducts(query: string, userId: number): Promise<Product[]> {
  if (tooShort(query)) return []
  const products = await listProducts(userId)
  return products.filter((p) => matches(query, p.name, p.description))
}

type DocumentHit = { id: number; number: string; customer_name: string; status: string | null; notes?: string | null }

// How many rows a search that SQL cannot settle alone reads at a time.
const CHECKED_PAGE = 500

// Newest document first, like the lists; only the columns a result shows. SQL finds the folded
// query with GLOB patterns bound as values; a query too tangled for exact patterns is narrowed
// in SQL and checked here.
async function documentSearch(table: 'invoices' | 'quotes', limit: number, query: string, userId: number): Promise<DocumentHit[]> {
  if (limit <= 0) return []
  const number = table === 'invoices' ? 'invoice_number' : 'quote_number'
  const date = table === 'invoices' ? 'invoice_date' : 'quote_date'
  const folded = foldText(query)
  const { patterns, exact } = foldedGlobPatterns(folded)
  // A text of ASCII alone folds as LIKE compares: LIKE settles those rows, and only texts with
  // other characters go through the slower patterns (length in characters differs from bytes).
  const like = /^[\x00-\x7f]*$/.test(folded) ? `%${folded.replace(/[\\%_]/g, '\\$&')}%` : null
  const globs = (column: string) => patterns.map(() => `${column} GLOB ?`).join(' OR ')
  const condition = (column: string) =>
    like === null
      ? `(${globs(column)})`
      : `(${column} LIKE ? ESCAPE '\\' OR (length(${column}) <> length(CAST(${column} AS BLOB)) AND (${globs(column)})))`
  const columns = [number, 'customer_name', 'notes']
  const where = columns.map(condition).join(' OR ')
  const bound = columns.flatMap(() => (like === null ? patterns : [like, ...patterns]))
  const sql = (page: string) =>
    `SELECT id, ${number} AS number, customer_name, status${exact ? '' : ', notes'} FROM ${table}\n` +
    `    WHERE user_id = ? AND (${where})\n` +
    `    ORDER BY ${date} DESC, id DESC ${page}`
  if (exact) return select<DocumentHit>(sql('LIMIT ?'), [userId, ...bound, limit])
  const found: DocumentHit[] = []
  for (let offset = 0; found.length < limit; offset += CHECKED_PAGE) {
    const rows = await select<DocumentHit>(sql('LIMIT ? OFFSET ?'), [userId, ...bound, CHECKED_PAGE, offset])
    for (const row of rows) {
      if (found.length < limit && foldedMatch(folded, row.number, row.customer_name, row.notes)) {
        found.push({ id: row.id, number: row.number, customer_name: row.customer_name, status: row.status })
      }
    }
    if (rows.length < CHECKED_PAGE) break
  }
  return found
}

function documentResult(type: 'invoice' | 'quote', hit: DocumentHit): SearchResult {
  return {
    id: hit.id,
    type,
    title: hit.number,
    subtitle: `${hit.customer_name} - ${hit.status}`,
    customerName: hit.customer_name,
    status: hit.status ?? undefined,
  }
}

/** Up to 15 results: customers (matched in the cache on five fields), then invoices, then
 *  quotes (matched in SQL on number, customer and notes, newest first). */
export async function globalSearch(query: string, userId: number): Promise<SearchResult[]> {
  if (tooShort(query)) return []
  const results: SearchResult[] = []
  for (const c of await listCustomers(userId)) {
    if (results.length === GLOBAL_SEARCH_LIMIT) break
    if (!c.unreadable && matches(query, c.name, c.email, c.company_name, c.phone, c.city)) {
      results.push({ id: c.id, type: 'customer', title: c.name, subtitle: c.company_name || c.email || undefined })
    }
  }
  for (const hit of await documentSearch('invoices', GLOBAL_SEARCH_LIMIT - results.length, query, userId)) {
    results.push(documentResult('invoice', hit))
  }
  for (const hit of await documentSearch('quotes', GLOBAL_SEARCH_LIMIT - results.length, query, userId)) {
    results.push(documentResult('quote', hit))
  }
  return results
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

// What the recent lists show; never the stored documents.
const RECENT_INVOICE = 'id, invoice_number, customer_name, invoice_date, total_amount, currency, status, created_at'
const RECENT_QUOTE = 'id, quote_number, customer_name, quote_date, total_amount, currency, status, created_at'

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
    { query: `SELECT ${RECENT_INVOICE} FROM invoices WHERE user_id = ?${inv.sql} ORDER BY created_at DESC LIMIT 5`, values: withInv },
    { query: `SELECT ${RECENT_QUOTE} FROM quotes WHERE user_id = ?${quo.sql} ORDER BY created_at DESC LIMIT 5`, values: [userId, ...quo.values] },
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
    recentInvoices: rowsAt(r, 5) as unknown as RecentInvoice[],
    recentQuotes: rowsAt(r, 6) as unknown as RecentQuote[],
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
