import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { i18n } from '@/i18n'
import { mountRouted } from '@/test/mountRouted'
import { notificationBus, type NotificationMessage } from '@/components/useNotification'

const db = vi.hoisted(() => ({
  invoices: [] as Record<string, unknown>[],
  calls: [] as unknown[][],
  fail: null as string | null,
  notices: [] as unknown[],
}))
vi.mock('@/data', () => ({
  // Pages in stored order, each after the row given.
  listInvoicePage: vi.fn(async (_user: number, after: { id: unknown } | null, limit: number) => {
    const all = structuredClone(db.invoices)
    const from = after ? all.findIndex((i) => i.id === after.id) + 1 : 0
    return all.slice(from, from + limit)
  }),
  getInvoiceListRow: vi.fn(async (id: number) => structuredClone(db.invoices.find((i) => i.id === id) ?? null)),
  updateInvoiceStatus: vi.fn(async (...args: unknown[]) => {
    db.calls.push(['status', ...args])
    if (db.fail) throw db.fail
    const row = db.invoices.find((i) => i.id === args[0])!
    row.status = args[1]
    if (args[2]) row.paid_at = args[2]
  }),
  deleteInvoice: vi.fn(async (id: number) => {
    db.calls.push(['delete', id])
    db.invoices = db.invoices.filter((i) => i.id !== id)
  }),
  // Handed out once, as the data layer marks them told.
  takeSharedNumberNotices: vi.fn(async () => db.notices.splice(0)),
}))
vi.mock('@/vault/useAuth', () => import('@/test/signedInAda'))

import InvoicesView from './InvoicesView.vue'

const invoice = (id: number, over: Record<string, unknown> = {}) => ({
  id,
  invoice_number: `INV-2024-000${id}`,
  customer_name: 'Jana Nováková',
  invoice_date: '2024-05-01',
  due_date: '2024-05-15',
  total_amount: 119,
  currency: 'EUR',
  status: 'draft',
  locked_at: null,
  ...over,
})

async function mountList(locale = 'en') {
  i18n.global.locale.value = locale as 'en'
  const { wrapper, router } = await mountRouted(
    [
      { path: '/invoices', component: InvoicesView },
      { path: '/invoices/:id', component: { template: '<div />' } },
    ],
    '/invoices',
  )
  return { wrapper, router }
}
const actionsOf = (wrapper: ReturnType<typeof mount>, id: number) =>
  wrapper.findAll(`[data-invoice-id="${id}"] [data-action]`).map((b) => b.attributes('data-action'))
const body = (sel: string) => document.body.querySelector<HTMLElement>(sel)
const dateField = () => body('input[name="paymentDate"]') as HTMLInputElement

beforeEach(() => {
  db.invoices = [
    invoice(1),
    invoice(2, { status: 'paid' }),
    invoice(3, { status: 'sent', locked_at: '2024-05-02T08:00:00.000Z' }),
    invoice(4, { status: 'cancelled', currency: 'CHF', due_date: null, total_amount: 1234.5 }),
  ]
  db.calls = []
  db.fail = null
  db.notices = []
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

describe('InvoicesView', () => {
  test.each([
    ['en', 'Two sent invoices share the number INV-2024-0003: the one for Alpha GmbH of May 1, 2024 and the one for Beta AG of May 2, 2024. Both keep their sent documents; the list shows the later one as INV-2024-0003-2d28.'],
    ['de', 'Zwei versendete Rechnungen tragen dieselbe Nummer INV-2024-0003: die an Alpha GmbH vom 1. Mai 2024 und die an Beta AG vom 2. Mai 2024. Beide behalten ihre versendeten Dokumente; die Liste zeigt die spätere als INV-2024-0003-2d28.'],
  ])('names two sent invoices that share a number once (%s)', async (locale, text) => {
    const told: NotificationMessage[] = []
    const listen = (m: NotificationMessage) => told.push(m)
    notificationBus.on('notify', listen)
    try {
      db.notices = [
        {
          number: 'INV-2024-0003',
          shown: 'INV-2024-0003-2d28',
          first: { customer_name: 'Alpha GmbH', invoice_date: '2024-05-01' },
          second: { customer_name: 'Beta AG', invoice_date: '2024-05-02' },
        },
      ]
      await mountList(locale)
      await flushPromises()
      await mountList(locale)
      await flushPromises()
      expect(told).toEqual([{ type: 'warning', duration: 0, message: text }])
    } finally {
      notificationBus.off('notify', listen)
    }
  })

  test('offers the actions that status and lock allow', async () => {
    const { wrapper } = await mountList()
    expect(actionsOf(wrapper, 1)).toEqual(['edit', 'mark-paid', 'delete'])
    expect(actionsOf(wrapper, 2)).toEqual(['edit', 'delete'])
    expect(actionsOf(wrapper, 3)).toEqual(['edit', 'mark-paid'])
    expect(actionsOf(wrapper, 4)).toEqual(['edit', 'mark-paid', 'delete'])
  })

  test.each([
    ['en', 'May 1, 2024', '€119.00', 'CHF 1,234.50', 'Cancelled'],
    ['de', '1. Mai 2024', '119,00 €', '1.234,50 CHF', 'Storniert'],
  ])('shows dates, amounts in each invoice currency and status labels (%s)', async (locale, date, euros, francs, cancelled) => {
    const { wrapper } = await mountList(locale)
    const text = wrapper.text().replace(/\s/g, ' ')
    expect(text).toContain(date)
    expect(text).toContain(euros.replace(/\s/g, ' '))
    expect(text).toContain(francs.replace(/\s/g, ' '))
    const rows = wrapper.findAll('tr[data-row="data"]')
    expect(rows[3].findAll('td')[3].text()).toBe('-')
    expect(rows[3].text()).toContain(cancelled)
  })

  test.each([
    { now: new Date(2024, 4, 2, 0, 30), opened: '2024-05-02', button: null, stored: '2024-05-02' },
    { now: new Date(2024, 4, 2, 0, 30), opened: '2024-05-02', button: '[data-pay-yesterday]', stored: '2024-05-01' },
    { now: new Date(2024, 2, 1, 0, 30), opened: '2024-03-01', button: '[data-pay-yesterday]', stored: '2024-02-29' },
  ])('mark as paid on $stored', async ({ now, opened, button, stored }) => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(now)
    const { wrapper } = await mountList()
    await wrapper.find('[data-invoice-id="3"] [data-action="mark-paid"]').trigger('click')
    await flushPromises()
    expect(dateField().value).toBe(opened)
    if (button) body(button)!.click()
    await flushPromises()
    body('[data-dialog-confirm]')!.click()
    await flushPromises()
    expect(db.calls).toEqual([['status', 3, 'paid', stored]])
    expect(actionsOf(wrapper, 3)).toEqual(['edit'])
  })

  test('cancelling either dialog changes nothing; a locked invoice offers no delete', async () => {
    const { wrapper } = await mountList()
    await wrapper.find('[data-invoice-id="1"] [data-action="mark-paid"]').trigger('click')
    await flushPromises()
    body('[data-dialog-cancel]')!.click()
    await wrapper.find('[data-invoice-id="1"] [data-action="delete"]').trigger('click')
    await flushPromises()
    expect(document.body.textContent).toContain('Are you sure you want to delete this invoice?')
    body('[data-dialog-cancel]')!.click()
    await flushPromises()
    expect(db.calls).toEqual([])
    expect(wrapper.find('[data-invoice-id="3"] [data-action="delete"]').exists()).toBe(false)
  })

  test('deletes after confirmation and reloads; a click on a row opens the invoice', async () => {
    const { wrapper, router } = await mountList()
    await wrapper.find('[data-invoice-id="1"] [data-action="delete"]').trigger('click')
    await flushPromises()
    body('[data-dialog-confirm]')!.click()
    await flushPromises()
    expect(db.calls).toEqual([['delete', 1]])
    expect(wrapper.find('[data-invoice-id="1"]').exists()).toBe(false)
    await wrapper.findAll('tr[data-row="data"]')[0].trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/invoices/2')
  })

  test('an emptied payment date still records the payment; a failure only logs', async () => {
    const { wrapper } = await mountList()
    await wrapper.find('[data-invoice-id="1"] [data-action="mark-paid"]').trigger('click')
    await flushPromises()
    dateField().value = ''
    dateField().dispatchEvent(new Event('input'))
    db.fail = 'database is locked'
    body('[data-dialog-confirm]')!.click()
    await flushPromises()
    expect(db.calls).toEqual([['status', 1, 'paid', '']])
    expect(console.error).toHaveBeenCalledWith('Failed to mark invoice as paid:', 'database is locked')
    expect(body('input[name="paymentDate"]')).toBeNull()
  })
})
