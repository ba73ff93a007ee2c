// Invoices and quotes on the real core: numbering, stored forms, locking, status, conversion,
// and writes that fail part-way leaving the database as it was.
import { beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { addDays } from 'date-fns'
import * as data from '@/data'
import { exec, outbox, row, rows, snapshot, useCore } from './fixture.core'

const core = useCore()
const inFile = (statement: string) =>
  execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 10000', join(core.host().dataDir, 'invoice.db'), statement])

let user: number
let customer: number
beforeAll(async () => {
  user = await data.createUser('Owner')
  customer = await data.createCustomer({ name: 'Ada', created_by: user })
})

const year = new Date().getFullYear()
const item = (position: number, extra: Partial<data.InvoiceItemInput> = {}): data.InvoiceItemInput => ({
  position,
  description: `Line ${position}`,
  quantity: 1,
  unit_price: 100,
  total: 100,
  ...extra,
})
const invoice = (extra: Partial<data.InvoiceInput> = {}): data.InvoiceInput => ({
  invoice_number: `INV-X-${data.newUuid()}`,
  user_id: user,
  customer_id: customer,
  customer_name: 'Ada',
  invoice_date: '2025-03-01',
  total_amount: 119,
  status: 'draft',
  ...extra,
})
const quote = (extra: Partial<data.QuoteInput> = {}): data.QuoteInput => ({
  quote_number: `A-X-${data.newUuid()}`,
  user_id: user,
  customer_id: customer,
  customer_name: 'Ada',
  quote_date: '2025-02-01',
  total_amount: 238,
  status: 'draft',
  ...extra,
})

describe('numbering on the stored documents', () => {
  it('runs on from the highest number of the year in use', async () => {
    const owner = await data.createUser('Numbers')
    expect(await data.nextInvoiceNumber(owner)).toBe(`INV-${year}-0001`)
    const ids: number[] = []
    for (let n = 1; n <= 3; n++) ids.push(await data.createInvoice(invoice({ user_id: owner, invoice_number: await data.nextInvoiceNumber(owner) })))
    expect(await data.nextInvoiceNumber(owner)).toBe(`INV-${year}-0004`)
    // A deleted number below the highest is not offered again.
    await data.deleteInvoice(ids[1])
    const next = await data.nextInvoiceNumber(owner)
    expect(next).toBe(`INV-${year}-0004`)
    ids[1] = await data.createInvoice(invoice({ user_id: owner, invoice_number: next }))
    // A duplicate that sync suffixed counts as its base number.
    const other = await data.createUser('Numbers elsewhere')
    const dup = await data.createInvoice(invoice({ user_id: other, invoice_number: `INV-${year}-0004-2d28` }))
    expect(await data.nextInvoiceNumber(owner)).toBe(`INV-${year}-0005`)
    await data.deleteInvoice(dup)
    // A number typed by hand still meets the unique column.
    await expect(data.createInvoice(invoice({ user_id: owner, invoice_number: `INV-${year}-0003` }))).rejects.toThrow(/UNIQUE constraint failed: invoices\.invoice_number/)
    // Quotes count apart, with their own prefix.
    expect(await data.nextQuoteNumber(owner)).toBe(`A-${year}-0001`)
    await data.createQuote(quote({ user_id: owner, quote_number: await data.nextQuoteNumber(owner) }))
    expect(await data.nextQuoteNumber(owner)).toBe(`A-${year}-0002`)
    expect(await data.nextInvoiceNumber(owner)).toBe(`INV-${year}-0005`)
    // A new year starts again at 0001.
    expect(await data.nextInvoiceNumber(owner, new Date(year + 1, 0, 1, 0, 5))).toBe(`INV-${year + 1}-0001`)
    expect(await data.nextInvoiceNumber(owner, new Date(year, 11, 31, 23, 55))).toBe(`INV-${year}-0005`)
    // Numbers are unique across users: free this year's numbers for the conversion test.
    for (const i of await data.listInvoices(owner)) await data.deleteInvoice(i.id)
  })
})

describe('invoices', () => {
  it('stores empty optionals as NULL, defaults currency and unit, keeps fractional quantities, reads items by position', async () => {
    const id = await data.createInvoice(invoice({ customer_email: '', notes: '', currency: '', due_date: '' }), [
      item(2, { quantity: 1.5, unit: 'hour', tax_rate: 7, discount: 10, notes: 'n' }),
      item(1, { appointment_id: 0 }),
    ])
    const inv = (await data.getInvoiceWithItems(id))!
    expect(inv).toMatchObject({ customer_email: null, notes: null, due_date: null, currency: 'EUR', status: 'draft', locked_at: null, paid_at: null })
    expect(inv.items.map((i) => [i.position, i.quantity, i.unit, i.tax_rate, i.discount, i.notes, i.appointment_id])).toEqual([
      [1, 1, 'piece', 0, 0, null, null],
      [2, 1.5, 'hour', 7, 10, 'n', null],
    ])
    const bare = await data.createInvoice(invoice({ customer_id: undefined }))
    expect(await data.getInvoiceWithItems(bare)).toMatchObject({ customer_id: null, items: [] })
    expect(await data.getInvoiceWithItems(999999)).toBeNull()
  })

  it('lists the user’s invoices newest invoice date first', async () => {
    const owner = await data.createUser('Lister')
    for (const d of ['2025-01-15', '2025-03-01', '2024-12-31']) await data.createInvoice(invoice({ user_id: owner, invoice_date: d }))
    expect((await data.listInvoices(owner)).map((i) => i.invoice_date)).toEqual(['2025-03-01', '2025-01-15', '2024-12-31'])
  })

  it('update keeps absent fields and items; an empty item list removes them all', async () => {
    const id = await data.createInvoice(invoice({ due_date: '2025-03-15', reference_number: 'PO-1' }), [item(1), item(2)])
    await data.updateInvoice({ id, customer_name: 'Ada L.', status: 'sent', due_date: undefined })
    const kept = (await data.getInvoiceWithItems(id))!
    expect(kept).toMatchObject({ customer_name: 'Ada L.', status: 'sent', due_date: '2025-03-15', reference_number: 'PO-1', invoice_date: '2025-03-01' })
    expect(kept.items).toHaveLength(2)
    await data.updateInvoice({ id, items: [] })
    expect((await data.getInvoiceWithItems(id))!.items).toEqual([])
  })

  it('update stores an emptied field empty', async () => {
    const filled = { due_date: '2025-03-15', delivery_date: '2025-03-01', reference_number: 'PO-1', header_text: 'H', footer_text: 'F', notes: 'N', customer_phone: '+49 1' }
    const id = await data.createInvoice(invoice(filled))
    const cleared = Object.fromEntries(Object.keys(filled).map((k) => [k, '']))
    await data.updateInvoice({ id, ...cleared })
    expect(await row('invoices', id)).toMatchObject(cleared)
  })

  it('a locked invoice refuses update and delete, keeps its document, and still takes a payment', async () => {
    const visit = await exec(
      "INSERT INTO appointments (uuid, customer_id, user_id, title, start_time, end_time) VALUES (?, ?, ?, 'Visit', '2025-03-01T09:00', '2025-03-01T10:00')",
      [data.newUuid(), customer, user],
    )
    const id = await data.createInvoice(invoice({ status: 'sent' }), [item(1, { appointment_id: visit.lastInsertId })])
    expect(await data.getStoredInvoicePdf(id)).toBeNull()
    await data.lockInvoice(id, 'JVBERi0xLjcK')
    expect(await data.getStoredInvoicePdf(id)).toBe('JVBERi0xLjcK')
    const before = await snapshot()
    await expect(data.updateInvoice({ id, notes: 'late edit' })).rejects.toBe('Cannot update a locked invoice')
    await expect(data.deleteInvoice(id)).rejects.toBe('Cannot delete a locked invoice')
    // locked once: a second lock (an editor left open elsewhere) changes nothing and queues nothing
    await expect(data.lockInvoice(id, 'JVBERi0yCg==')).rejects.toBe('Invoice is already locked')
    await expect(data.lockInvoice(999999, 'JVBERi0yCg==')).rejects.toBe('Invoice not found')
    expect(await snapshot()).toEqual(before)
    expect((await row('appointments', visit.lastInsertId)).invoice_id).toBe(id)
    await data.updateInvoiceStatus(id, 'paid', '2025-04-02')
    expect(await row('invoices', id)).toMatchObject({ status: 'paid', paid_at: '2025-04-02' })
    expect(await data.getStoredInvoicePdf(999999)).toBeNull()
  })

  it('a payment date belongs to the paid state: kept while paid, cleared on leaving it', async () => {
    const id = await data.createInvoice(invoice())
    const paidAt = async () => (await row('invoices', id)).paid_at
    const steps: [string, () => Promise<void>, string, string | null][] = [
      ['paid with a date', () => data.updateInvoiceStatus(id, 'paid', '2025-03-31'), 'paid', '2025-03-31'],
      ['paid again without a date', () => data.updateInvoiceStatus(id, 'paid', ''), 'paid', '2025-03-31'],
      ['an update that leaves the status', () => data.updateInvoice({ id, notes: 'x' }), 'paid', '2025-03-31'],
      ['saved as a draft', () => data.updateInvoice({ id, status: 'draft' }), 'draft', null],
      ['paid once more', () => data.updateInvoiceStatus(id, 'paid', '2025-04-01'), 'paid', '2025-04-01'],
      ['sent', () => data.updateInvoice({ id, status: 'sent' }), 'sent', null],
      ['paid, then set back to sent', () => data.updateInvoiceStatus(id, 'paid', '2025-04-02').then(() => data.updateInvoiceStatus(id, 'sent')), 'sent', null],
    ]
    for (const [step, run, status, date] of steps) {
      await run()
      expect([(await row('invoices', id)).status, await paidAt()], step).toEqual([status, date])
    }
  })
})

describe('quotes', () => {
  it('create, read with items, list newest first, update keeping an absent valid_until', async () => {
    const owner = await data.createUser('Quoter')
    const id = await data.createQuote(quote({ user_id: owner, valid_until: '2025-03-01', currency: 'USD' }), [item(2, { quantity: 2.5 }), item(1)])
    await data.createQuote(quote({ user_id: owner, quote_date: '2025-05-01' }))
    const q = (await data.getQuoteWithItems(id))!
    expect(q).toMatchObject({ currency: 'USD', valid_until: '2025-03-01', status: 'draft', pdf_data: null })
    expect(q.items.map((i) => [i.position, i.quantity])).toEqual([[1, 1], [2, 2.5]])
    expect((await data.listQuotes(owner)).map((x) => x.quote_date)).toEqual(['2025-05-01', '2025-02-01'])
    await data.updateQuote({ id, notes: 'x', valid_until: undefined })
    expect(await data.getQuote(id)).toMatchObject({ valid_until: '2025-03-01', notes: 'x' })
    await data.updateQuoteStatus(id, 'rejected')
    expect((await data.getQuote(id))!.status).toBe('rejected')
    await data.deleteQuote(id)
    expect(await data.getQuoteWithItems(id)).toBeNull()
    expect(await rows('SELECT id FROM quote_items WHERE quote_id = ?', [id])).toEqual([])
  })

  it('a quote needs a stored customer', async () => {
    const before = await snapshot()
    await expect(data.createQuote(quote({ customer_id: undefined as unknown as number }), [item(1)])).rejects.toThrow(/NOT NULL constraint failed: quotes\.customer_id/)
    expect(await snapshot()).toEqual(before)
  })

  const TEXTS = { header: 'We invoice:', footer: 'Due by {due_date}.' }
  const quoteTexts = { header_text: 'We are pleased to quote:', footer_text: 'Valid until {valid_until}.' }

  it('converts an accepted quote into a draft invoice dated today, quantities as they are, any number of times', async () => {
    const owner = await data.createUser('Converter')
    const own = await data.createCustomer({ name: 'Lin', created_by: owner })
    const id = await data.createQuote(
      quote({ user_id: owner, customer_id: own, customer_name: 'Lin', customer_city: 'Graz', ...quoteTexts, currency: 'GBP', notes: 'n', valid_until: '2025-03-01' }),
      [item(1, { quantity: 2.5, unit: 'hour', tax_rate: 20, discount: 5, total: 237.5 }), item(2)],
    )
    await expect(data.convertQuoteToInvoice(id, TEXTS)).rejects.toBe('Only accepted quotes can be converted to invoices')
    await expect(data.convertQuoteToInvoice(999999, TEXTS)).rejects.toBe('Quote not found')
    await data.updateQuoteStatus(id, 'accepted')
    const first = await data.convertQuoteToInvoice(id, TEXTS)
    const second = await data.convertQuoteToInvoice(id, TEXTS)
    const inv = (await data.getInvoiceWithItems(first))!
    expect(inv).toMatchObject({
      invoice_number: `INV-${year}-0001`,
      user_id: owner,
      customer_id: own,
      customer_name: 'Lin',
      customer_city: 'Graz',
      invoice_date: data.localDate(),
      // a new invoice's texts and due date, not the quote's
      due_date: data.localDate(addDays(new Date(), data.PAYMENT_TERM_DAYS)),
      delivery_date: null,
      reference_number: null,
      header_text: TEXTS.header,
      footer_text: TEXTS.footer,
      total_amount: 238,
      status: 'draft',
      notes: 'n',
      currency: 'GBP',
    })
    expect(inv.items.map((i) => [i.position, i.quantity, i.unit, i.tax_rate, i.discount, i.total])).toEqual([
      [1, 2.5, 'hour', 20, 5, 237.5],
      [2, 1, 'piece', 0, 0, 100],
    ])
    expect((await data.getInvoice(second))!.invoice_number).toBe(`INV-${year}-0002`)
    expect((await data.getQuote(id))!.status).toBe('accepted')

    // the invoice texts the company saved come first
    await data.saveCompanyInfo({ user_id: owner, default_invoice_header: 'Invoice for {customer_name}', default_invoice_footer: 'Pay by {due_date}' })
    const third = (await data.getInvoice(await data.convertQuoteToInvoice(id, TEXTS)))!
    expect([third.header_text, third.footer_text]).toEqual(['Invoice for {customer_name}', 'Pay by {due_date}'])
  })
})

describe('a write that fails part-way leaves the database as it was', () => {
  const broken = { ...item(2), description: undefined as unknown as string }

  it.each([
    ['createInvoice', () => data.createInvoice(invoice(), [item(1), broken]), /NOT NULL constraint failed: invoice_items\.description/],
    ['createQuote', () => data.createQuote(quote(), [item(1), broken]), /NOT NULL constraint failed: quote_items\.description/],
    ['createInvoice with a missing appointment', () => data.createInvoice(invoice(), [item(1, { appointment_id: 999999 })]), /FOREIGN KEY constraint failed/],
  ])('%s', async (_name, run, error) => {
    const before = await snapshot()
    await expect(run()).rejects.toThrow(error)
    expect(await snapshot()).toEqual(before)
  })

  it('updateInvoice whose second new item fails keeps the old total and the old items', async () => {
    const id = await data.createInvoice(invoice({ total_amount: 200 }), [item(1), item(2)])
    const before = await snapshot()
    await expect(data.updateInvoice({ id, total_amount: 999, items: [item(1), broken] })).rejects.toThrow(/NOT NULL constraint failed/)
    expect(await snapshot()).toEqual(before)
    expect((await data.getInvoiceWithItems(id))!.items).toHaveLength(2)
  })

  it('updateQuote whose new item fails keeps the quote as it was', async () => {
    const id = await data.createQuote(quote(), [item(1)])
    const before = await snapshot()
    await expect(data.updateQuote({ id, status: 'sent', items: [broken] })).rejects.toThrow(/NOT NULL constraint failed/)
    expect(await snapshot()).toEqual(before)
  })

  it('deleteInvoice blocked half-way leaves invoice, items and appointment links', async () => {
    const id = await data.createInvoice(invoice(), [item(1)])
    // A trigger stands in for any failure after the first statements of the delete; the page
    // may not make one, so another program puts it into the file.
    inFile("CREATE TRIGGER block_invoice_delete BEFORE DELETE ON invoices BEGIN SELECT RAISE(ABORT, 'blocked'); END")
    try {
      const before = await snapshot()
      await expect(data.deleteInvoice(id)).rejects.toThrow(/blocked/)
      expect(await snapshot()).toEqual(before)
    } finally {
      inFile('DROP TRIGGER IF EXISTS block_invoice_delete')
    }
  })

  it('writes started together do not share a transaction', async () => {
    const [ok, bad] = await Promise.allSettled([data.createInvoice(invoice(), [item(1)]), data.createInvoice(invoice(), [broken])])
    expect(bad).toMatchObject({ status: 'rejected', reason: expect.objectContaining({ name: 'BridgeError', message: expect.stringMatching(/NOT NULL/) }) })
    if (ok.status !== 'fulfilled') throw ok.reason
    expect((await data.getInvoiceWithItems(ok.value))!.items).toHaveLength(1)
    expect((await outbox()).length).toBeGreaterThanOrEqual(2)
  })
})
