// Quotes and their items, and the conversion of an accepted quote into a draft invoice.
import type { SqlValue } from '@/app/bridge'
import {
  asPassed,
  deleteOf,
  executedAt,
  itemDeletesOf,
  itemUpsertsOf,
  localDate,
  newUuid,
  nowIso,
  orNull,
  rowsAt,
  select,
  upsertOf,
  uuidOf,
  write,
  type OutboxChange,
  type Statement,
} from './db'
import { addDays } from 'date-fns'
import { getCompanyInfo } from './company'
import { PAYMENT_TERM_DAYS, createInvoice, nextDocumentNumber, nextInvoiceNumber } from './invoices'
import type { InvoiceInput, InvoiceItemInput, Quote, QuoteInput, QuoteItem, QuoteItemInput, QuoteUpdate, QuoteWithItems } from './types'

export function nextQuoteNumber(userId: number, now: Date = new Date()): Promise<string> {
  return nextDocumentNumber('quotes', 'quote_number', 'A-', userId, now)
}

function insertItem(quoteRef: string): string {
  return (
    'INSERT INTO quote_items (uuid, quote_id, position, description, notes, quantity, unit, unit_price, tax_rate, discount, total)\n' +
    `    VALUES (?, ${quoteRef}, ?, ?, ?, ?, ?, ?, ?, ?, ?)`
  )
}

function itemValues(item: QuoteItemInput, quoteId: SqlValue): SqlValue[] {
  return [
    newUuid(),
    quoteId,
    asPassed(item.position),
    asPassed(item.description),
    orNull(item.notes),
    asPassed(item.quantity),
    item.unit || 'piece',
    asPassed(item.unit_price),
    item.tax_rate || 0,
    item.discount || 0,
    asPassed(item.total),
  ]
}

const ID_BY_UUID = '(SELECT id FROM quotes WHERE uuid = ?)'

export function createQuote(quote: QuoteInput, items: QuoteItemInput[] = []): Promise<number> {
  const now = nowIso()
  const uuid = newUuid()
  const statements: Statement[] = [
    {
      query: [
        'INSERT INTO quotes (uuid, quote_number, user_id, customer_id, customer_name, customer_email, customer_phone,',
        '    customer_address, customer_postal_code, customer_city, customer_country, quote_date, valid_until,',
        '    header_text, footer_text, total_amount, status, notes, currency, created_at, updated_at)',
        '    VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
      ].join('\n'),
      values: [
        uuid,
        asPassed(quote.quote_number),
        asPassed(quote.user_id),
        asPassed(quote.customer_id),
        asPassed(quote.customer_name),
        orNull(quote.customer_email),
        orNull(quote.customer_phone),
        orNull(quote.customer_address),
        orNull(quote.customer_postal_code),
        orNull(quote.customer_city),
        orNull(quote.customer_country),
        asPassed(quote.quote_date),
        orNull(quote.valid_until),
        orNull(quote.header_text),
        orNull(quote.footer_text),
        asPassed(quote.total_amount),
        asPassed(quote.status),
        orNull(quote.notes),
        quote.currency || 'EUR',
        now,
        now,
      ],
    },
  ]
  for (const item of items) statements.push({ query: insertItem(ID_BY_UUID), values: itemValues(item, uuid) })
  const readQuote = statements.length
  statements.push({ query: 'SELECT * FROM quotes WHERE uuid = ?', values: [uuid] })
  statements.push({ query: `SELECT * FROM quote_items WHERE quote_id = ${ID_BY_UUID} ORDER BY id`, values: [uuid] })
  return write(statements, (r) => {
    const row = rowsAt(r, readQuote)[0]
    return {
      changes: [...upsertOf('quotes', row), ...itemUpsertsOf('quote_items', rowsAt(r, readQuote + 1), uuidOf(row))],
      answer: executedAt(r, 0).lastInsertId,
    }
  })
}

export async function getQuote(id: number): Promise<Quote | null> {
  const rows = await select<Quote>('SELECT * FROM quotes WHERE id = ?', [id])
  return rows[0] ?? null
}

export async function getQuoteWithItems(id: number): Promise<QuoteWithItems | null> {
  const quote = await getQuote(id)
  if (!quote) return null
  const items = await select<QuoteItem>('SELECT * FROM quote_items WHERE quote_id = ? ORDER BY position', [id])
  return { ...quote, items }
}

export function listQuotes(userId: number): Promise<Quote[]> {
  return select<Quote>('SELECT * FROM quotes WHERE user_id = ? ORDER BY quote_date DESC', [userId])
}

export function updateQuote(quote: QuoteUpdate): Promise<void> {
  const id = quote.id
  const statements: Statement[] = [
    {
      query: [
        'UPDATE quotes SET',
        '    customer_name = COALESCE(?, customer_name),',
        '    customer_email = COALESCE(?, customer_email),',
        '    customer_phone = COALESCE(?, customer_phone),',
        '    customer_address = COALESCE(?, customer_address),',
        '    customer_postal_code = COALESCE(?, customer_postal_code),',
        '    customer_city = COALESCE(?, customer_city),',
        '    customer_country = COALESCE(?, customer_country),',
        '    valid_until = COALESCE(?, valid_until),',
        '    header_text = COALESCE(?, header_text),',
        '    footer_text = COALESCE(?, footer_text),',
        '    total_amount = COALESCE(?, total_amount),',
        '    status = COALESCE(?, status),',
        '    notes = COALESCE(?, notes),',
        '    currency = COALESCE(?, currency),',
        '    updated_at = ?',
        '    WHERE id = ?',
      ].join('\n'),
      values: [
        asPassed(quote.customer_name),
        asPassed(quote.customer_email),
        asPassed(quote.customer_phone),
        asPassed(quote.customer_address),
        asPassed(quote.customer_postal_code),
        asPassed(quote.customer_city),
        asPassed(quote.customer_country),
        asPassed(quote.valid_until),
        asPassed(quote.header_text),
        asPassed(quote.footer_text),
        asPassed(quote.total_amount),
        asPassed(quote.status),
        asPassed(quote.notes),
        asPassed(quote.currency),
        nowIso(),
        id,
      ],
    },
  ]
  const items = quote.items
  let oldItems = -1
  if (items) {
    oldItems = statements.length
    statements.push({ query: 'SELECT uuid FROM quote_items WHERE quote_id = ?', values: [id] })
    statements.push({ query: 'DELETE FROM quote_items WHERE quote_id = ?', values: [id] })
    for (const item of items) statements.push({ query: insertItem('?'), values: itemValues(item, id) })
  }
  const readQuote = statements.length
  statements.push({ query: 'SELECT * FROM quotes WHERE id = ?', values: [id] })
  if (items) statements.push({ query: 'SELECT * FROM quote_items WHERE quote_id = ? ORDER BY id', values: [id] })
  return write(statements, (r) => {
    const row = rowsAt(r, readQuote)[0]
    const changes: OutboxChange[] = []
    if (items) {
      changes.push(...itemDeletesOf('quote_items', rowsAt(r, oldItems)))
      changes.push(...itemUpsertsOf('quote_items', rowsAt(r, readQuote + 1), uuidOf(row)))
    }
    changes.push(...upsertOf('quotes', row))
    return { changes, answer: undefined }
  })
}

export function updateQuoteStatus(id: number, status: string): Promise<void> {
  return write(
    [
      { query: 'UPDATE quotes SET status = ?, updated_at = ? WHERE id = ?', values: [status, nowIso(), id] },
      { query: 'SELECT * FROM quotes WHERE id = ?', values: [id] },
    ],
    (r) => ({ changes: upsertOf('quotes', rowsAt(r, 1)[0]), answer: undefined }),
  )
}

/** Any quote can be deleted, whatever its status. */
export function deleteQuote(id: number): Promise<void> {
  return write(
    [
      { query: 'SELECT id, uuid FROM quotes WHERE id = ?', values: [id] },
      { query: 'SELECT uuid FROM quote_items WHERE quote_id = ?', values: [id] },
      { query: 'DELETE FROM quote_items WHERE quote_id = ?', values: [id] },
      { query: 'DELETE FROM quotes WHERE id = ?', values: [id] },
    ],
    (r) => ({
      changes: [...itemDeletesOf('quote_items', rowsAt(r, 1)), ...deleteOf('quotes', rowsAt(r, 0)[0])],
      answer: undefined,
    }),
  )
}

/** The header and footer a new invoice starts with where the company has saved none (the
 *  catalog's, in the interface language). */
export interface InvoiceTexts {
  header: string
  footer: string
}

/** A new draft invoice from an accepted quote, dated today (local day) and numbered next. It reads
 *  as any new invoice does: the invoice texts and a due date after the payment term; customer,
 *  items, currency and notes come from the quote. The quote itself stays as it is, so it can be
 *  converted again. */
export async function convertQuoteToInvoice(quoteId: number, texts: InvoiceTexts, now: Date = new Date()): Promise<number> {
  const quote = await getQuoteWithItems(quoteId)
  if (!quote) throw 'Quote not found'
  if (quote.status !== 'accepted') throw 'Only accepted quotes can be converted to invoices'
  const company = await getCompanyInfo(quote.user_id)
  const invoice: InvoiceInput = {
    invoice_number: await nextInvoiceNumber(quote.user_id, now),
    user_id: quote.user_id,
    customer_id: quote.customer_id,
    customer_name: quote.customer_name,
    customer_email: quote.customer_email,
    customer_phone: quote.customer_phone,
    customer_address: quote.customer_address,
    customer_postal_code: quote.customer_postal_code,
    customer_city: quote.customer_city,
    customer_country: quote.customer_country,
    invoice_date: localDate(now),
    due_date: localDate(addDays(now, PAYMENT_TERM_DAYS)),
    header_text: company?.default_invoice_header || texts.header,
    footer_text: company?.default_invoice_footer || texts.footer,
    total_amount: quote.total_amount,
    status: 'draft',
    notes: quote.notes,
    currency: quote.currency,
  }
  const items: InvoiceItemInput[] = quote.items.map((i) => ({
    position: i.position,
    description: i.description,
    notes: i.notes,
    quantity: i.quantity,
    unit: i.unit || 'piece',
    unit_price: i.unit_price,
    tax_rate: i.tax_rate || 0,
    discount: i.discount || 0,
    total: i.total,
  }))
  return createInvoice(invoice, items)
}
