// The list pages and the documents part of the global search on the real SQLite.
import { describe, expect, it } from 'vitest'
import * as data from '@/data'
import type { InvoiceListRow, ProductListRow, QuoteListRow } from '@/data/types'
import { exec, rows, useCore } from './fixture.core'

useCore()

const number = () => `N-${data.newUuid()}`

async function pages<T>(read: (after: T | null) => Promise<T[]>, size: number): Promise<T[][]> {
  const out: T[][] = []
  let after: T | null = null
  for (;;) {
    const page = await read(after)
    out.push(page)
    if (page.length < size) return out
    after = page[page.length - 1]
  }
}

describe('list pages', () => {
  it('two sent invoices sharing a number: the later-created one is listed with its suffix, the stored rows keep it; the user is told once', async () => {
    const user = await data.createUser('Shared')
    const shared = number()
    const made = async (created_at: string, customer_name: string) => {
      const id = await data.createInvoice({ invoice_number: number(), user_id: user, customer_name, invoice_date: '2025-04-01', total_amount: 1, status: 'sent' })
      await exec("UPDATE invoices SET locked_at = ?, pdf_data = 'JVBERi0=', created_at = ? WHERE id = ?", [created_at, created_at, id])
      await exec('UPDATE invoices SET invoice_number = ? WHERE id = ?', [shared, id])
      return (await rows('SELECT id, uuid FROM invoices WHERE id = ?', [id]))[0] as { id: number; uuid: string }
    }
    const later = await made('2025-04-02T10:00:00.000Z', 'Beta AG')
    const earlier = await made('2025-04-01T10:00:00.000Z', 'Alpha GmbH')
    const listed = await data.listInvoicePage(user)
    expect(listed.find((r) => r.id === earlier.id)?.invoice_number).toBe(shared)
    expect(listed.find((r) => r.id === later.id)?.invoice_number).toBe(`${shared}-${later.uuid.slice(0, 4)}`)
    expect((await data.getInvoiceListRow(later.id))?.invoice_number).toBe(`${shared}-${later.uuid.slice(0, 4)}`)
    expect((await data.getInvoice(later.id))?.invoice_number).toBe(shared)
    // An unlocked invoice can still not take the number.
    await expect(data.createInvoice({ invoice_number: shared, user_id: user, customer_name: 'C', invoice_date: '2025-04-03', total_amount: 1, status: 'draft' })).rejects.toThrow(
      /UNIQUE constraint failed: invoices\.invoice_number/,
    )

    // As sync notes the pair: told once, with both invoices named.
    await exec("INSERT INTO sync_state (key, value, updated_at) VALUES (?, ?, 't')", [
      `shared_number:${earlier.uuid}:${later.uuid}`,
      JSON.stringify({ number: shared, first: earlier.uuid, second: later.uuid }),
    ])
    expect(await data.takeSharedNumberNotices()).toEqual([
      {
        number: shared,
        shown: `${shared}-${later.uuid.slice(0, 4)}`,
        first: { customer_name: 'Alpha GmbH', invoice_date: '2025-04-01' },
        second: { customer_name: 'Beta AG', invoice_date: '2025-04-01' },
      },
    ])
    expect(await data.takeSharedNumberNotices()).toEqual([])
    for (const r of [earlier, later]) await exec('DELETE FROM invoices WHERE id = ?', [r.id])
  })

  it('invoices: newest date first, one date by newest id, each page after the last row, shown columns only', async () => {
    const user = await data.createUser('Pages')
    const dates = ['2025-01-05', '2025-03-01', '2025-01-05', '2024-12-31', '2025-03-01', '2025-01-05', '2025-02-10']
    const ids: number[] = []
    for (const invoice_date of dates) {
      ids.push(await data.createInvoice({ invoice_number: number(), user_id: user, customer_name: 'C', invoice_date, total_amount: 1, status: 'sent' }))
    }
    await exec("UPDATE invoices SET pdf_data = 'JVBERi0=', locked_at = '2025-03-02T00:00:00.000Z' WHERE id = ?", [ids[1]])
    const expected = ids
      .map((id, i) => ({ id, date: dates[i] }))
      .sort((a, b) => (a.date === b.date ? b.id - a.id : a.date < b.date ? 1 : -1))
      .map((r) => r.id)

    const read = await pages<InvoiceListRow>((after) => data.listInvoicePage(user, after, 3), 3)
    expect(read.map((p) => p.length)).toEqual([3, 3, 1])
    expect(read.flat().map((r) => r.id)).toEqual(expected)
    expect(Object.keys(read[0][0])).toEqual(['id', 'invoice_number', 'customer_name', 'invoice_date', 'due_date', 'total_amount', 'currency', 'status', 'locked_at'])
    expect(read.flat().find((r) => r.id === ids[1])).toMatchObject({ locked_at: '2025-03-02T00:00:00.000Z', currency: 'EUR' })

    await data.updateInvoiceStatus(ids[0], 'paid', '2025-03-03')
    expect(await data.getInvoiceListRow(ids[0])).toMatchObject({ id: ids[0], status: 'paid' })
    await data.deleteInvoice(ids[0])
    expect(await data.getInvoiceListRow(ids[0])).toBeNull()
    expect(await data.listInvoicePage(await data.createUser('Nobody'))).toEqual([])
  })

  it('quotes by newest date and products by name, page after page', async () => {
    const user = await data.createUser('Pages')
    const customer = await data.createCustomer({ name: 'Q', created_by: user })
    const quoteDates = ['2025-01-01', '2025-02-01', '2025-02-01', '2024-06-30']
    const quotes: number[] = []
    for (const quote_date of quoteDates) {
      quotes.push(await data.createQuote({ quote_number: number(), user_id: user, customer_id: customer, customer_name: 'Q', quote_date, total_amount: 2, status: 'sent' }))
    }
    const read = await pages<QuoteListRow>((after) => data.listQuotePage(user, after, 2), 2)
    expect(read.flat().map((q) => q.id)).toEqual([quotes[2], quotes[1], quotes[0], quotes[3]])
    expect(Object.keys(read[0][0])).toEqual(['id', 'quote_number', 'customer_name', 'quote_date', 'valid_until', 'total_amount', 'currency', 'status'])
    await data.updateQuoteStatus(quotes[3], 'accepted')
    expect((await data.getQuoteListRow(quotes[3]))!.status).toBe('accepted')

    for (const name of ['beta', 'Alpha', 'Beta', 'Alpha', 'Émile']) await data.createProduct({ user_id: user, name, unit_price: 1 })
    const products = (await pages<ProductListRow>((after) => data.listProductPage(user, after, 2), 2)).flat()
    expect(products.map((p) => p.name)).toEqual(['Alpha', 'Alpha', 'Beta', 'beta', 'Émile'])
    expect(products[0].id).toBeLessThan(products[1].id)
    expect(Object.keys(products[0])).toEqual(['id', 'name', 'description', 'unit_price', 'unit', 'tax_rate'])
  })
})

describe('documents in the global search', () => {
  it('matches number, customer and notes in any letter case, accents folded, newest first, with the status apart', async () => {
    const user = await data.createUser('Finder')
    const inv = (invoice_number: string, customer_name: string, invoice_date: string, notes?: string) =>
      data.createInvoice({ invoice_number, user_id: user, customer_name, invoice_date, total_amount: 1, status: 'sent', notes })
    await inv(`MÜL-${data.newUuid()}`, 'Someone', '2025-01-01')
    await inv(number(), 'MÜLLER GmbH', '2025-03-01')
    await inv(number(), 'Other', '2025-02-01', 'für Frau müller')
    await inv(number(), 'Muller', '2025-04-01')
    const found = await data.globalSearch('mül', user)
    expect(found.map((r) => r.subtitle)).toEqual(['Muller - sent', 'MÜLLER GmbH - sent', 'Other - sent', 'Someone - sent'])
    expect(found[1]).toMatchObject({ type: 'invoice', customerName: 'MÜLLER GmbH', status: 'sent' })
  })

  // SQL finds what the folding of the interface finds: letters without a decomposition, two
  // letters in one, and halves of those at the query's ends; customers in the cache alike.
  it('folds every Latin letter to its base in documents and customers', async () => {
    const user = await data.createUser('Folder')
    const names = ['Żółkiewska', 'Hauptstraße', 'STRASSE', 'Søren Ødegård', 'Đorđević', 'Æbeltoft', 'Cœur', 'Čermák', 'Zolna', 'Maß']
    for (const name of names) {
      await data.createInvoice({ invoice_number: number(), user_id: user, customer_name: name, invoice_date: '2025-01-01', total_amount: 1, status: 'draft' })
      await data.createCustomer({ name, created_by: user })
    }
    const cases: [string, string[]][] = [
      ['Zolk', ['Żółkiewska']],
      ['ŻÓŁK', ['Żółkiewska']],
      ['strasse', ['Hauptstraße', 'STRASSE']],
      ['straße', ['Hauptstraße', 'STRASSE']],
      ['as', ['Hauptstraße', 'STRASSE', 'Maß']],
      ['soren od', ['Søren Ødegård']],
      ['dord', ['Đorđević']],
      ['aebel', ['Æbeltoft']],
      ['coeur', ['Cœur']],
      ['Cerm', ['Čermák']],
      ['ssss', []],
    ]
    for (const [query, expected] of cases) {
      const found = await data.globalSearch(query, user)
      const sorted = (list: string[]) => [...list].sort()
      expect([query, sorted(found.filter((r) => r.type === 'invoice').map((r) => r.customerName!))]).toEqual([query, sorted(expected)])
      expect([query, sorted(found.filter((r) => r.type === 'customer').map((r) => r.title))]).toEqual([query, sorted(expected)])
    }
    // Too many two-letter readings for exact patterns: checked row by row, still exact.
    await data.createInvoice({ invoice_number: number(), user_id: user, customer_name: 'ßßßßßßßß', invoice_date: '2025-01-01', total_amount: 1, status: 'draft' })
    await data.createInvoice({ invoice_number: number(), user_id: user, customer_name: 'ssssssss', invoice_date: '2025-01-01', total_amount: 1, status: 'draft' })
    const tangled = await data.globalSearch('ß'.repeat(8), user)
    expect(tangled.filter((r) => r.type === 'invoice').map((r) => r.customerName).sort()).toEqual(['ßßßßßßßß'])
  })

  it('takes the query as text: pattern signs of LIKE and GLOB match only themselves', async () => {
    const user = await data.createUser('Signs')
    for (const name of ['A*B', 'AxxB', 'A?C', 'AyC', '[x]', 'x', '50% off', '50 off', 'a_b', 'axb', 'Ü*', 'Üx']) {
      await data.createInvoice({ invoice_number: number(), user_id: user, customer_name: name, invoice_date: '2025-01-01', total_amount: 1, status: 'draft' })
    }
    const names = async (q: string) => (await data.globalSearch(q, user)).map((r) => r.customerName)
    expect(await names('a*b')).toEqual(['A*B'])
    expect(await names('a?c')).toEqual(['A?C'])
    expect(await names('[x')).toEqual(['[x]'])
    expect(await names('x]')).toEqual(['[x]'])
    expect(await names('0%')).toEqual(['50% off'])
    expect(await names('a_b')).toEqual(['a_b'])
    expect(await names('ü*')).toEqual(['Ü*'])
  })

  it('stops at 15 results, customers first', async () => {
    const user = await data.createUser('Limit')
    const customer = await data.createCustomer({ name: 'Limit Kunde', created_by: user })
    for (let i = 0; i < 20; i++) {
      await data.createInvoice({ invoice_number: number(), user_id: user, customer_name: 'Limit Kunde', invoice_date: `2025-01-${String(i + 1).padStart(2, '0')}`, total_amount: 1, status: 'draft' })
    }
    await data.createQuote({ quote_number: number(), user_id: user, customer_id: customer, customer_name: 'Limit Kunde', quote_date: '2025-01-01', total_amount: 1, status: 'draft' })
    const found = await data.globalSearch('limit', user)
    expect(found.map((r) => r.type)).toEqual(['customer', ...Array(14).fill('invoice')])
    expect(found[1].title).toBe((await data.listInvoicePage(user, null, 1))[0].invoice_number)
  })
})
