// Searches and dashboard figures on a small seeded data set.
import { beforeAll, describe, expect, it } from 'vitest'
import * as data from '@/data'
import { useCore } from './fixture.core'

useCore()

const n = () => `N-${data.newUuid()}`
let searcher: number
let many: number
let stats: number
let empty: number
let mixed: number
let customerA: number

beforeAll(async () => {
  searcher = await data.createUser('Searcher')
  await data.createCustomer({ name: 'Anna', email: 'anna@example.com', city: 'Wien', created_by: searcher })
  await data.createCustomer({ name: 'Maria Anders', company_name: 'Anders GmbH', phone: '+49 30 1234', created_by: searcher })
  await data.createCustomer({ name: 'Bob', created_by: searcher })
  await data.createInvoice({ invoice_number: 'INV-S-0001', user_id: searcher, customer_name: 'Bob', invoice_date: '2025-01-02', total_amount: 1, status: 'paid', notes: 'Wartung' })
  await data.createQuote({ quote_number: 'A-S-0001', user_id: searcher, customer_id: (await data.listCustomers(searcher))[2].id, customer_name: 'Bob', quote_date: '2025-01-02', total_amount: 1, status: 'sent' })
  await data.createProduct({ user_id: searcher, name: 'Website Wartung', description: 'Monthly care', unit_price: 50 })
  await data.createProduct({ user_id: searcher, name: 'Logo', unit_price: 300 })

  many = await data.createUser('Many')
  let cust = 0
  for (let i = 0; i < 10; i++) cust = await data.createCustomer({ name: `Kappa ${i}`, created_by: many })
  for (let i = 0; i < 4; i++) await data.createInvoice({ invoice_number: n(), user_id: many, customer_name: 'Kappa Ltd', invoice_date: `2025-01-0${i + 1}`, total_amount: 1, status: 'draft' })
  for (let i = 0; i < 3; i++) await data.createQuote({ quote_number: n(), user_id: many, customer_id: cust, customer_name: 'Kappa Ltd', quote_date: '2025-01-01', total_amount: 1, status: 'draft' })

  stats = await data.createUser('Stats')
  customerA = await data.createCustomer({ name: 'Acme', created_by: stats })
  const customerB = await data.createCustomer({ name: 'Beta', created_by: stats })
  const inv = (invoice_date: string, status: string, total_amount: number, customer_id: number | null, customer_name: string) =>
    data.createInvoice({ invoice_number: n(), user_id: stats, customer_id, customer_name, invoice_date, total_amount, status })
  await inv('2025-01-10', 'paid', 100, customerA, 'Acme')
  await inv('2025-01-15', 'sent', 200, customerB, 'Beta')
  await inv('2025-01-20', 'cancelled', 5, customerB, 'Beta')
  await inv('2025-03-01', 'draft', 10, null, 'Walk-in')
  await inv('2025-03-31', 'paid', 50, customerA, 'ACME Corp.')
  await inv('2025-04-01', 'paid', 30, customerB, 'Beta')
  const q = (quote_date: string, status: string) =>
    data.createQuote({ quote_number: n(), user_id: stats, customer_id: customerA, customer_name: 'Acme', quote_date, total_amount: 1, status })
  await q('2025-01-05', 'accepted')
  await q('2025-02-05', 'sent')
  await q('2025-03-05', 'rejected')
  await q('2025-04-05', 'accepted')

  empty = await data.createUser('Empty')

  // The example: paid 1000 EUR, 1500 USD, 2500 CHF; open 200 EUR and 300 USD.
  mixed = await data.createUser('Mixed')
  const lin = await data.createCustomer({ name: 'Lin', created_by: mixed })
  const kai = await data.createCustomer({ name: 'Kai', created_by: mixed })
  const priced = (status: string, total_amount: number, currency: string, customer_id: number, customer_name: string) =>
    data.createInvoice({ invoice_number: n(), user_id: mixed, customer_id, customer_name, invoice_date: '2025-05-10', total_amount, status, currency })
  await priced('paid', 1000, 'EUR', lin, 'Lin')
  await priced('paid', 1500, 'USD', kai, 'Kai')
  await priced('paid', 2500, 'CHF', kai, 'Kai')
  await priced('sent', 200, 'EUR', lin, 'Lin')
  await priced('sent', 300, 'USD', kai, 'Kai')
})

describe('searches', () => {
  it('globalSearch needs two characters and searches the query as typed, blanks included', async () => {
    expect(await data.globalSearch('a', searcher)).toEqual([])
    expect(await data.globalSearch('  ', searcher)).toEqual([])
    expect(await data.globalSearch(' a', searcher)).toEqual([{ id: expect.any(Number), type: 'customer', title: 'Maria Anders', subtitle: 'Anders GmbH' }])
  })

  it('globalSearch matches customers on five fields, documents on number, customer and notes, in that order', async () => {
    const wien = await data.globalSearch('WIEN', searcher)
    expect(wien).toEqual([{ id: expect.any(Number), type: 'customer', title: 'Anna', subtitle: 'anna@example.com' }])
    expect((await data.globalSearch('1234', searcher)).map((r) => r.title)).toEqual(['Maria Anders'])
    const bob = await data.globalSearch('bob', searcher)
    expect(bob.map((r) => [r.type, r.title, r.subtitle])).toEqual([
      ['customer', 'Bob', undefined],
      ['invoice', 'INV-S-0001', 'Bob - paid'],
      ['quote', 'A-S-0001', 'Bob - sent'],
    ])
    expect((await data.globalSearch('wartung', searcher)).map((r) => r.type)).toEqual(['invoice'])
  })

  it('globalSearch answers at most 15: 10 customers, 4 invoices and 1 quote', async () => {
    const found = await data.globalSearch('kappa', many)
    expect(found.map((r) => r.type)).toEqual([...Array(10).fill('customer'), ...Array(4).fill('invoice'), 'quote'])
  })

  it('searchCustomers has no minimum: the empty query answers every customer, decrypted, by name', async () => {
    expect((await data.searchCustomers('', searcher)).map((c) => c.name)).toEqual(['Anna', 'Bob', 'Maria Anders'])
    expect((await data.searchCustomers('GMBH', searcher)).map((c) => c.name)).toEqual(['Maria Anders'])
    expect((await data.searchCustomers('example.com', searcher)).map((c) => c.name)).toEqual(['Anna'])
    expect(await data.searchCustomers('', empty)).toEqual([])
  })

  it('searchProducts: short or blank queries answer nothing; name and description match', async () => {
    expect(await data.searchProducts('w', searcher)).toEqual([])
    expect(await data.searchProducts('   ', searcher)).toEqual([])
    expect((await data.searchProducts('CARE', searcher)).map((p) => p.name)).toEqual(['Website Wartung'])
    expect((await data.searchProducts('o', searcher)).map((p) => p.name)).toEqual([])
    expect((await data.searchProducts('lo', searcher)).map((p) => p.name)).toEqual(['Logo'])
  })
})

describe('dashboard figures', () => {
  it('within a range, both ends included, by invoice and quote date', async () => {
    const s = await data.getDashboardStats(stats, '2025-01-01', '2025-03-31')
    expect(s).toMatchObject({
      totalRevenue: 150,
      openInvoicesCount: 1,
      openInvoicesValue: 200,
      customerCount: 2,
      invoicesByStatus: { draft: 1, sent: 1, paid: 2, cancelled: 1 },
    })
    expect(Object.keys(s.invoicesByStatus)).toEqual(['draft', 'sent', 'paid', 'cancelled'])
    expect(s.quoteConversionRate).toBeCloseTo(100 / 3, 10)
    expect(s.recentInvoices).toHaveLength(5)
    expect(s.recentInvoices.map((i) => i.invoice_date)).not.toContain('2025-04-01')
    expect(s.recentQuotes.map((q) => q.quote_date)).toEqual(['2025-03-05', '2025-02-05', '2025-01-05'])
    // One customer whose name was typed two ways is one entry.
    expect(s.topCustomers).toEqual([{ name: expect.stringMatching(/^(Acme|ACME Corp\.)$/), revenue: 150 }])
  })

  it('without both bounds nothing is filtered', async () => {
    for (const s of [await data.getDashboardStats(stats), await data.getDashboardStats(stats, '2025-03-01')]) {
      expect(s.totalRevenue).toBe(180)
      expect(s.quoteConversionRate).toBe(50)
      expect(s.invoicesByStatus).toEqual({ draft: 1, sent: 1, paid: 3, cancelled: 1 })
      expect(s.topCustomers.map((c) => c.revenue)).toEqual([150, 30])
      expect(s.recentInvoices).toHaveLength(5)
    }
  })

  it('a user without documents has zeros and the four status keys', async () => {
    expect(await data.getDashboardStats(empty, '2025-01-01', '2025-12-31')).toEqual({
      currency: 'EUR',
      totalRevenue: 0,
      otherRevenue: [],
      openInvoicesCount: 0,
      openInvoicesValue: 0,
      otherOpenInvoicesValue: [],
      customerCount: 0,
      quoteConversionRate: 0,
      invoicesByStatus: { draft: 0, sent: 0, paid: 0, cancelled: 0 },
      recentInvoices: [],
      recentQuotes: [],
      topCustomers: [],
    })
  })

  it.each([
    ['EUR', 1000, [['CHF', 2500], ['USD', 1500]], 200, [['USD', 300]], [['Lin', 1000]]],
    ['CHF', 2500, [['EUR', 1000], ['USD', 1500]], 0, [['EUR', 200], ['USD', 300]], [['Kai', 2500]]],
  ] as const)('counts money in %s only; the other currencies come apart', async (currency, total, others, open, otherOpen, top) => {
    const amounts = (list: data.CurrencyAmount[]) => list.map((a) => [a.currency, a.amount])
    const s = await data.getDashboardStats(mixed, '2025-05-01', '2025-05-31', currency)
    expect(s.currency).toBe(currency)
    expect(s.totalRevenue).toBe(total)
    expect(amounts(s.otherRevenue)).toEqual(others)
    expect([s.openInvoicesValue, s.openInvoicesCount]).toEqual([open, 2])
    expect(amounts(s.otherOpenInvoicesValue)).toEqual(otherOpen)
    expect(s.topCustomers.map((c) => [c.name, c.revenue])).toEqual(top)
    expect(await data.getMonthlyTrend(mixed, '2025-05-01', '2025-05-31', currency)).toEqual([{ month: '2025-05', revenue: total, count: 5 }])
  })

  it('monthly trend: paid revenue and all counts, only months with invoices, oldest first', async () => {
    expect(await data.getMonthlyTrend(stats, '2025-01-01', '2025-03-31')).toEqual([
      { month: '2025-01', revenue: 100, count: 3 },
      { month: '2025-03', revenue: 50, count: 2 },
    ])
    expect((await data.getMonthlyTrend(stats)).map((m) => m.month)).toEqual(['2025-01', '2025-03', '2025-04'])
    expect(await data.getMonthlyTrend(empty)).toEqual([])
  })
})
