import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { i18n } from '@/i18n'
import { mountRouted } from '@/test/mountRouted'
import { notificationBus, type NotificationMessage } from '@/components/useNotification'

// The quote records as the list sees them: status changes, conversion and deletion act on rows.
const db = vi.hoisted(() => ({
  quotes: [] as Record<string, unknown>[],
  calls: [] as unknown[][],
  failConvert: null as string | null,
  hold: null as Promise<void> | null,
  nextInvoice: 70,
}))
vi.mock('@/data', () => ({
  // Pages in stored order, each after the row given.
  listQuotePage: vi.fn(async (_user: number, after: { id: unknown } | null, limit: number) => {
    const all = structuredClone(db.quotes)
    const from = after ? all.findIndex((q) => q.id === after.id) + 1 : 0
    return all.slice(from, from + limit)
  }),
  getQuoteListRow: vi.fn(async (id: number) => structuredClone(db.quotes.find((q) => q.id === id) ?? null)),
  updateQuoteStatus: vi.fn(async (id: number, status: string) => {
    db.calls.push(['status', id, status])
    db.quotes.find((q) => q.id === id)!.status = status
  }),
  convertQuoteToInvoice: vi.fn(async (id: number) => {
    db.calls.push(['convert', id])
    if (db.hold) await db.hold
    if (db.failConvert) throw db.failConvert
    return db.nextInvoice++
  }),
  deleteQuote: vi.fn(async (id: number) => {
    db.calls.push(['delete', id])
    db.quotes = db.quotes.filter((q) => q.id !== id)
  }),
}))
vi.mock('@/vault/useAuth', () => import('@/test/signedInAda'))

import QuotesView from './QuotesView.vue'

const quote = (id: number, over: Record<string, unknown> = {}) => ({
  id,
  quote_number: `A-2024-000${id}`,
  customer_name: 'Jana Nováková',
  quote_date: '2024-04-01',
  valid_until: '2024-05-31',
  total_amount: 267.7,
  currency: 'EUR',
  status: 'draft',
  ...over,
})

async function mountList(locale = 'en') {
  i18n.global.locale.value = locale as 'en'
  const { wrapper, router } = await mountRouted(
    [
      { path: '/quotes', component: QuotesView },
      { path: '/quotes/:id', component: { template: '<div data-editor />' } },
      { path: '/invoices/:id', component: { template: '<div data-invoice />' } },
    ],
    '/quotes',
  )
  return { wrapper, path: () => router.currentRoute.value.fullPath }
}
type Wrapper = Awaited<ReturnType<typeof mountList>>['wrapper']
const actionsOf = (wrapper: Wrapper, id: number) =>
  wrapper.findAll(`[data-quote-id="${id}"] [data-action]`).map((b) => b.attributes('data-action'))
const rowOf = (wrapper: Wrapper, number: string) => wrapper.findAll('tr[data-row="data"]').find((r) => r.text().includes(number))!
const body = (sel: string) => document.body.querySelector<HTMLElement>(sel)
const plain = (text: string) => text.replace(/\s/g, ' ')

let notices: NotificationMessage[]
const onNotice = (m: NotificationMessage) => notices.push(m)

beforeEach(() => {
  // 2 May 2024, noon local time
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(new Date(2024, 4, 2, 12, 0))
  db.quotes = []
  db.calls = []
  db.failConvert = null
  db.hold = null
  db.nextInvoice = 70
  notices = []
  notificationBus.on('notify', onNotice)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  notificationBus.off('notify', onNotice)
  vi.useRealTimers()
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

describe('QuotesView', () => {
  test('marks expired open quotes, keeps the actions of the stored status, and accepting shows Accepted', async () => {
    db.quotes = [
      quote(1, { status: 'sent', valid_until: '2024-05-01' }),
      quote(2, { status: 'accepted', valid_until: '2024-04-01' }),
      quote(3, { status: 'sent', valid_until: '2024-05-02' }),
      quote(4, { status: 'draft', valid_until: null }),
      quote(5, { status: 'rejected', valid_until: '2024-04-01' }),
    ]
    const { wrapper } = await mountList()
    const badge = (n: string) => rowOf(wrapper, n).find('[data-status-badge]')
    const validUntil = (n: string) => rowOf(wrapper, n).find('[data-valid-until]')

    expect(badge('A-2024-0001').text()).toBe('Expired')
    expect(badge('A-2024-0001').classes()).toContain('text-warning')
    expect(actionsOf(wrapper, 1)).toEqual(['edit', 'accept', 'reject', 'delete'])
    // accepted with a passed date: its status, the date in the warning colour, still convertible
    expect(badge('A-2024-0002').text()).toBe('Accepted')
    expect(validUntil('A-2024-0002').classes()).toContain('text-warning')
    expect(actionsOf(wrapper, 2)).toEqual(['edit', 'convert', 'delete'])
    // valid until today: still valid
    expect(badge('A-2024-0003').text()).toBe('Sent')
    expect(validUntil('A-2024-0003').classes()).not.toContain('text-warning')
    expect(badge('A-2024-0004').text()).toBe('Draft')
    expect(validUntil('A-2024-0004').text()).toBe('-')
    expect(actionsOf(wrapper, 4)).toEqual(['edit', 'delete'])
    expect(badge('A-2024-0005').text()).toBe('Rejected')
    expect(actionsOf(wrapper, 5)).toEqual(['edit', 'delete'])

    await wrapper.find('[data-quote-id="1"] [data-action="accept"]').trigger('click')
    await flushPromises()
    expect(db.calls).toEqual([['status', 1, 'accepted']])
    expect(badge('A-2024-0001').text()).toBe('Accepted')
    expect(actionsOf(wrapper, 1)).toEqual(['edit', 'convert', 'delete'])
    await wrapper.find('[data-quote-id="3"] [data-action="reject"]').trigger('click')
    await flushPromises()
    expect(badge('A-2024-0003').text()).toBe('Rejected')
  })

  test.each([
    ['en', 'May 1, 2024', 'CHF 1,234.50', 'Expired'],
    ['de', '1. Mai 2024', '1.234,50 CHF', 'Abgelaufen'],
  ])('dates, amounts in the quote currency and labels (%s)', async (locale, date, francs, expired) => {
    db.quotes = [quote(1, { quote_date: '2024-05-01', valid_until: '2024-04-30', currency: 'CHF', total_amount: 1234.5 })]
    const { wrapper } = await mountList(locale)
    const cells = rowOf(wrapper, 'A-2024-0001').findAll('td')
    expect(cells[2].text()).toBe(date)
    expect(plain(cells[4].text())).toBe(plain(francs))
    expect(cells[5].text()).toBe(expired)
  })

  test('converting opens the new invoice once, however often it is clicked; the quote stays accepted', async () => {
    db.quotes = [quote(2, { status: 'accepted' })]
    const { wrapper, path } = await mountList()
    let release!: () => void
    db.hold = new Promise((ok) => (release = ok))
    await wrapper.find('[data-quote-id="2"] [data-action="convert"]').trigger('click')
    await wrapper.find('[data-quote-id="2"] [data-action="convert"]').trigger('click')
    release()
    await flushPromises()
    expect(db.calls).toEqual([['convert', 2]])
    expect(notices).toEqual([{ type: 'success', message: 'Invoice created from the quote' }])
    expect(path()).toBe('/invoices/70')
    expect(db.quotes[0].status).toBe('accepted')
  })

  test('a failed conversion says why in the language of the interface and stays on the list', async () => {
    db.quotes = [quote(2, { status: 'accepted' })]
    db.failConvert = 'Only accepted quotes can be converted to invoices'
    const { wrapper, path } = await mountList('de')
    await wrapper.find('[data-quote-id="2"] [data-action="convert"]').trigger('click')
    await flushPromises()
    expect(notices).toEqual([{ type: 'error', message: 'Angebot konnte nicht in eine Rechnung umgewandelt werden: Only accepted quotes can be converted to invoices' }])
    expect(console.error).toHaveBeenCalledWith('Failed to convert quote to invoice:', 'Only accepted quotes can be converted to invoices')
    expect(path()).toBe('/quotes')
    // a second try is possible after the failure
    db.failConvert = null
    await wrapper.find('[data-quote-id="2"] [data-action="convert"]').trigger('click')
    await flushPromises()
    expect(path()).toBe('/invoices/70')
  })

  test('deletes only after confirmation; action clicks do not open the quote, a row click does', async () => {
    db.quotes = [quote(1), quote(2, { status: 'sent' })]
    const { wrapper, path } = await mountList()
    await wrapper.find('[data-quote-id="1"] [data-action="delete"]').trigger('click')
    await flushPromises()
    expect(document.body.textContent).toContain('Are you sure you want to delete this quote?')
    body('[data-dialog-cancel]')!.click()
    await flushPromises()
    expect(db.calls).toEqual([])
    await wrapper.find('[data-quote-id="1"] [data-action="delete"]').trigger('click')
    await flushPromises()
    body('[data-dialog-confirm]')!.click()
    await flushPromises()
    expect(db.calls).toEqual([['delete', 1]])
    expect(wrapper.find('[data-quote-id="1"]').exists()).toBe(false)
    expect(path()).toBe('/quotes')
    await rowOf(wrapper, 'A-2024-0002').trigger('click')
    await flushPromises()
    expect(path()).toBe('/quotes/2')
  })

  test('a narrow window lists cards with the same actions', async () => {
    vi.stubGlobal('matchMedia', (query: string) => ({
      matches: query.includes('639.98'),
      addEventListener() {},
      removeEventListener() {},
    }))
    db.quotes = [quote(1, { status: 'sent', valid_until: '2024-05-01' })]
    const { wrapper, path } = await mountList()
    const card = wrapper.find('[data-quote-card]')
    expect(plain(card.text())).toMatch(/A-2024-0001\s*Expired\s*Jana Nováková\s*Apr 1, 2024\s*Valid Until: May 1, 2024\s*€267\.70/)
    expect(card.find('[data-valid-until]').classes()).toContain('text-warning')
    expect(card.findAll('[data-action]').map((b) => b.attributes('data-action'))).toEqual(['edit', 'accept', 'reject', 'delete'])
    await card.find('[data-action="reject"]').trigger('click')
    await flushPromises()
    expect(path()).toBe('/quotes')
    expect(wrapper.find('[data-quote-card] [data-status-badge]').text()).toBe('Rejected')
    await wrapper.find('[data-quote-card]').trigger('click')
    await flushPromises()
    expect(path()).toBe('/quotes/1')
  })

  test('an empty list says so', async () => {
    const { wrapper } = await mountList()
    expect(wrapper.text()).toContain('No quotes yet')
  })
})
