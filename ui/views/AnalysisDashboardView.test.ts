import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { DashboardStats, Invoice, MonthlyTrendRow, Quote } from '@/data'
import * as data from '@/data'
import { useAuth } from '@/vault/useAuth'
import AnalysisDashboardView from './AnalysisDashboardView.vue'
import { click, flushPromises, mountScreen } from '@/test/mountScreen'

vi.mock('@/data', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/data')>()),
  getCompanyInfo: vi.fn(),
  getDashboardStats: vi.fn(),
  getMonthlyTrend: vi.fn(),
}))
const db = vi.mocked(data)

const EMPTY: DashboardStats = {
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
}

const SEEDED: DashboardStats = {
  currency: 'EUR',
  totalRevenue: 1234.5,
  otherRevenue: [],
  openInvoicesCount: 3,
  openInvoicesValue: 300,
  otherOpenInvoicesValue: [],
  customerCount: 7,
  quoteConversionRate: 100 / 3,
  invoicesByStatus: { draft: 1, sent: 3, paid: 2, cancelled: 0 },
  recentInvoices: [
    { id: 5, invoice_number: 'INV-2025-0005', customer_name: 'Anna', total_amount: 119, status: 'paid', currency: 'EUR' } as Invoice,
    { id: 4, invoice_number: 'INV-2025-0004', customer_name: 'Ben', total_amount: 50, status: 'sent', currency: 'USD' } as Invoice,
  ],
  recentQuotes: [{ id: 6, quote_number: 'A-2025-0001', customer_name: 'Carla', total_amount: 80, status: 'accepted', currency: null } as Quote],
  topCustomers: [
    { name: 'Anna', revenue: 1000 },
    { name: 'Ben', revenue: 234.5 },
  ],
}
const TREND: MonthlyTrendRow[] = [{ month: '2025-03', revenue: 1234.5, count: 6 }]

const STUBS = { MonthlyTrendChart: true, StatusPieChart: true }

beforeEach(() => {
  vi.clearAllMocks()
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(new Date(2025, 2, 14, 12, 0))
  useAuth().currentUser.value = { id: 2, name: 'Ada' }
  db.getCompanyInfo.mockResolvedValue(null)
  db.getDashboardStats.mockResolvedValue(SEEDED)
  db.getMonthlyTrend.mockResolvedValue(TREND)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  useAuth().currentUser.value = null
  document.body.innerHTML = ''
})

const open = (locale = 'en') => mountScreen(AnalysisDashboardView, { at: '/analysis', locale, stubs: STUBS })
const figure = (key: string) => document.querySelector(`[data-figure="${key}"]`)
const value = (key: string) => figure(key)?.querySelector('[data-value]')?.textContent?.replace(/\u00a0/g, ' ').trim()
const card = (key: string) => document.querySelector(`[data-card="${key}"]`)
// The visible words of each match, one blank between the texts of separate elements.
function texts(selector: string) {
  return [...document.querySelectorAll(selector)].map((el) => {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
    const parts: string[] = []
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent?.replace(/\u00a0/g, ' ').trim()
      if (text) parts.push(text)
    }
    return parts.join(' ')
  })
}

async function chooseRange(key: string) {
  const select = document.querySelector<HTMLSelectElement>('[data-range]')!
  select.value = key
  select.dispatchEvent(new Event('change'))
  await flushPromises()
}

describe('loading', () => {
  it('asks for the signed-in user\'s current month and shows the figures', async () => {
    await open()
    expect(db.getDashboardStats).toHaveBeenCalledWith(2, '2025-03-01', '2025-03-31', 'EUR')
    expect(db.getMonthlyTrend).toHaveBeenCalledWith(2, '2025-03-01', '2025-03-31', 'EUR')
    expect(value('total_revenue')).toBe('€1,234.50')
    expect(value('open_invoices')).toBe('€300.00')
    expect(figure('open_invoices')?.querySelector('[data-detail]')?.textContent).toBe('3 invoices')
    expect(value('customers')).toBe('7')
    expect(value('quote_conversion')).toBe('33.3%')
    expect(texts('[data-top-customer]')).toEqual(['1 Anna €1,000.00', '2 Ben €234.50'])
    expect(texts('[data-card="recent-invoices"] [data-recent-id]')).toEqual([
      'INV-2025-0005 Anna €119.00 Paid',
      'INV-2025-0004 Ben $50.00 Sent',
    ])
    expect(texts('[data-card="recent-quotes"] [data-recent-id]')).toEqual(['A-2025-0001 Carla €80.00 Accepted'])
    expect(card('status')?.querySelector('status-pie-chart-stub')).not.toBeNull()
  })

  it.each([
    ['en', 3, '3 invoices', '33.3%'],
    ['en', 1, '1 invoice', '33.3%'],
    ['de', 3, '3 Rechnungen', '33,3 %'],
    ['de', 1, '1 Rechnung', '33,3 %'],
  ])('writes the figures in the %s format with %i open', async (locale, count, detail, rate) => {
    db.getDashboardStats.mockResolvedValue({ ...SEEDED, openInvoicesCount: count })
    await open(locale)
    expect(value('total_revenue')).toBe(locale === 'de' ? '1.234,50 €' : '€1,234.50')
    expect(figure('open_invoices')?.querySelector('[data-detail]')?.textContent).toBe(detail)
    expect(value('quote_conversion')).toBe(rate)
  })

  it('counts in the company currency and shows the other currencies beside the sums', async () => {
    db.getCompanyInfo.mockResolvedValue({ default_currency: 'CHF' } as data.CompanyInfo)
    db.getDashboardStats.mockResolvedValue({
      ...SEEDED,
      currency: 'CHF',
      totalRevenue: 2500,
      otherRevenue: [
        { currency: 'EUR', amount: 1000 },
        { currency: 'USD', amount: 1500 },
      ],
      openInvoicesValue: 0,
      otherOpenInvoicesValue: [{ currency: 'USD', amount: 300 }],
    })
    await open()
    expect(db.getDashboardStats).toHaveBeenCalledWith(2, '2025-03-01', '2025-03-31', 'CHF')
    expect(db.getMonthlyTrend).toHaveBeenCalledWith(2, '2025-03-01', '2025-03-31', 'CHF')
    expect(texts('[data-figure="total_revenue"] [data-other-currency]')).toEqual(['€1,000.00', '$1,500.00'])
    expect(value('total_revenue')).toBe('CHF 2,500.00')
    expect(texts('[data-figure="open_invoices"] [data-other-currency]')).toEqual(['$300.00'])
    expect(texts('[data-top-customer]')).toEqual(['1 Anna CHF 1,000.00', '2 Ben CHF 234.50'])
    expect(card('trend')?.querySelector('monthly-trend-chart-stub')?.getAttribute('currency')).toBe('CHF')
  })

  it('shows zeros and "No data available" everywhere for a user without documents', async () => {
    db.getDashboardStats.mockResolvedValue(EMPTY)
    db.getMonthlyTrend.mockResolvedValue([])
    await open()
    expect(['total_revenue', 'open_invoices', 'customers', 'quote_conversion'].map(value)).toEqual(['€0.00', '€0.00', '0', '0.0%'])
    for (const key of ['status', 'trend', 'recent-invoices', 'recent-quotes', 'top-customers'])
      expect(card(key)?.querySelector('[data-no-data]')?.textContent, key).toBe('No data available')
  })

  it('loads nothing and keeps the loading line while nobody is signed in', async () => {
    useAuth().currentUser.value = null
    await open()
    expect(db.getDashboardStats).not.toHaveBeenCalled()
    expect(document.querySelector('[data-loading]')?.textContent).toContain('Loading...')
  })

  it.each([
    ['all_time', undefined, undefined],
    ['last_7_days', '2025-03-08', '2025-03-14'],
    ['last_year', '2024-01-01', '2024-12-31'],
  ])('reloads with the bounds of %s', async (key, from, to) => {
    await open()
    await chooseRange(key)
    expect(db.getDashboardStats).toHaveBeenLastCalledWith(2, from, to, 'EUR')
    expect(db.getMonthlyTrend).toHaveBeenLastCalledWith(2, from, to, 'EUR')
  })
})

describe('failures and races', () => {
  it('keeps the earlier figures when a reload fails, and shows none after a failed first load', async () => {
    await open()
    db.getDashboardStats.mockRejectedValueOnce('no such table: invoices')
    await chooseRange('last_year')
    expect(console.error).toHaveBeenCalledWith('Failed to load dashboard stats:', 'no such table: invoices')
    expect(value('total_revenue')).toBe('€1,234.50')
    expect(document.querySelector('[data-loading]')).toBeNull()

    document.body.innerHTML = ''
    db.getMonthlyTrend.mockRejectedValueOnce('disk I/O error')
    await open()
    expect(document.querySelector('[data-stats]')).toBeNull()
    expect(document.querySelector('[data-loading]')).toBeNull()
  })

  it('shows the answer of the latest range when an earlier one arrives later', async () => {
    let late: (s: DashboardStats) => void = () => {}
    await open()
    db.getDashboardStats.mockImplementationOnce(() => new Promise((ok) => (late = ok)))
    await chooseRange('last_year')
    db.getDashboardStats.mockResolvedValueOnce({ ...EMPTY, customerCount: 42 })
    await chooseRange('all_time')
    late({ ...EMPTY, customerCount: 1 })
    await flushPromises()
    expect(value('customers')).toBe('42')
  })
})

describe('interaction', () => {
  it('switches the trend between revenue and count without loading again', async () => {
    await open()
    const chart = () => card('trend')?.querySelector('monthly-trend-chart-stub')
    expect(chart()?.getAttribute('mode')).toBe('revenue')
    await click(card('trend')?.querySelector('[data-mode="count"]'))
    expect(chart()?.getAttribute('mode')).toBe('count')
    expect(card('trend')?.querySelector('[data-mode="count"]')?.getAttribute('aria-pressed')).toBe('true')
    expect(db.getDashboardStats).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['recent-invoices', '5', '/invoices/5'],
    ['recent-quotes', '6', '/quotes/6'],
  ])('opens a row of %s', async (list, id, target) => {
    const { location } = await open()
    await click(card(list)?.querySelector(`[data-recent-id="${id}"]`))
    expect(location()).toBe(target)
  })

  it.each([
    ['recent-invoices', '/invoices'],
    ['recent-quotes', '/quotes'],
  ])('the view-all link of %s leads to %s', async (list, target) => {
    const { location } = await open()
    await click(card(list)?.querySelector('[data-view-all]'))
    expect(location()).toBe(target)
  })
})
