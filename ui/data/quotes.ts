// Quotes and their items, and the conversion of an accepted quote into a draft invoice.
import {
  asPassed,
  executedAt,
  localDate,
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
  QUOTE,
  createdChanges,
  deleteDocument,
  getWithItems,
  itemInsert,
  keepingAbsent,
  passedValues,
  readNew,
  updateDocument,
} from './documentItems'
import { addDays } from 'date-fns/addDays'
import { getCompanyInfo } from './company'
import { PAYMENT_TERM_DAYS, createInvoice, nextDocumentNumber, nextInvoiceNumber } from './invoices'
import type { InvoiceInput, InvoiceItemInput, Quote, QuoteInput, QuoteItem, QuoteItemInput, QuoteUpdate, QuoteWithItems } from './types'

export function nextQuoteNumber(userId: number, now: Date = new Date()): Promise<string> {
  return nextDocumentNumber('quotes', 'quote_number', 'A-', userId, now)
}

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
  for (const item of items) statements.push(itemInsert(QUOTE, item, uuid, true))
  const read = readNew(QUOTE, statements, uuid)
  return write(statements, (r) => ({ changes: createdChanges(QUOTE, r, read), answer: executedAt(r, 0).lastInsertId }))
}

export async function getQuote(id: number): Promise<Quote | null> {
  const rows = await select<Quote>('SELECT * FROM quotes WHERE id = ?', [id])
  return rows[0] ?? null
}

export function getQuoteWithItems(id: number): Promise<QuoteWithItems | null> {
  return getWithItems<Quote, QuoteItem>(QUOTE, id)
}

export function listQuotes(userId: number): Promise<Quote[]> {
  return select<Quote>('SELECT * FROM quotes WHERE user_id = ? ORDER BY quote_date DESC', [userId])
}

export function updateQuote(quote: QuoteUpdate): Promise<void> {
  const id = quote.id
  const kept = [...CUSTOMER_COPY_COLUMNS, 'valid_until', 'header_text', 'footer_text', 'total_amount', 'status', 'notes', 'currency']
  const update: Statement = {
    query: ['UPDATE quotes SET', ...keepingAbsent(kept), '    updated_at = ?', '    WHERE id = ?'].join('\n'),
    values: [...passedValues(quote, kept), nowIso(), id],
  }
  return updateDocument(QUOTE, id, update, quote.items)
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
  return deleteDocument(QUOTE, id)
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
