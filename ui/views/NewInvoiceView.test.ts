import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { i18n } from '@/i18n'
import { notificationBus, type NotificationMessage } from '@/components/useNotification'
import { mountRouted } from '@/test/mountRouted'

// An in-memory data layer: the screen's only way to storage.
const db = vi.hoisted(() => ({
  company: null as Record<string, unknown> | null,
  invoices: new Map<number, Record<string, unknown>>(),
  customers: new Map<number, Record<string, unknown> | Error>(),
  nextId: 1,
  calls: [] as [string, unknown[]][],
  failCreate: null as string | null,
  failUpdate: null as string | null,
  hold: null as Promise<void> | null,
  /** Holds every read of a customer's record until it settles. */
  customerHold: null as Promise<void> | null,
}))
vi.mock('@/data', () => {
  const record = (name: string, args: unknown[]) => db.calls.push([name, args])
  return {
    getCompanyInfo: vi.fn(async () => db.company),
    nextInvoiceNumber: vi.fn(async () => 'INV-2024-0005'),
    getInvoiceWithItems: vi.fn(async (id: number) => {
      const row = db.invoices.get(id)
      return row ? structuredClone(row) : null
    }),
    getCustomer: vi.fn(async (id: number) => {
      if (db.customerHold) await db.customerHold
      const found = db.customers.get(id)
      if (found instanceof Error) throw found.message
      return found ?? null
    }),
    searchCustomers: vi.fn(async () => [...db.customers.values()]),
    createCustomer: vi.fn(async (c: unknown) => {
      record('createCustomer', [c])
      return 42
    }),
    createInvoice: vi.fn(async (invoice: Record<string, unknown>, items: unknown[]) => {
      record('createInvoice', [invoice, items])
      if (db.hold) await db.hold
      if (db.failCreate) throw db.failCreate
      return db.nextId++
    }),
    PAYMENT_TERM_DAYS: 14,
    INVOICE_ALREADY_LOCKED: 'Invoice is already locked',
    LOCKED_INVOICE_UPDATE: 'Cannot update a locked invoice',
    updateInvoice: vi.fn(async (invoice: Record<string, unknown>) => {
      record('updateInvoice', [invoice])
      if (db.failUpdate) throw db.failUpdate
      const row = db.invoices.get(invoice.id as number)!
      if (row.locked_at) throw 'Cannot update a locked invoice'
      for (const [k, v] of Object.entries(invoice)) if (v !== undefined && k !== 'items') row[k] = v
      if (invoice.items) row.items = invoice.items
    }),
    lockInvoice: vi.fn(async (id: number, pdf: string) => {
      record('lockInvoice', [id, pdf])
      if (db.invoices.get(id)!.locked_at) throw 'Invoice is already locked'
      Object.assign(db.invoices.get(id)!, { locked_at: '2024-03-02T10:00:00.000Z', pdf_data: pdf })
    }),
    getStoredInvoicePdf: vi.fn(async (id: number) => (db.invoices.get(id)?.pdf_data as string) ?? null),
  }
})

// The document builder is tested on its own; here it only has to hand back one set of bytes.
const pdf = vi.hoisted(() => ({ builds: [] as { input: Record<string, unknown>; substitute: (t: string) => string }[], previews: 0 }))
vi.mock('@/pdf/invoice', () => ({
  buildInvoicePdf: vi.fn(async (input: Record<string, unknown>, _t: unknown, _d: unknown, substitute: (t: string) => string) => {
    pdf.builds.push({ input, substitute })
    const bytes = new TextEncoder().encode(`%PDF-${pdf.builds.length}`)
    return { output: () => bytes.buffer }
  }),
  generateInvoicePdfDataUri: vi.fn(async () => `data:application/pdf;base64,${btoa(`%PDF-preview-${++pdf.previews}`)}`),
}))
vi.mock('@/components/PdfPreviewDialog.vue', async () => (await import('@/test/documentEditor')).pdfPreviewDialogModule)
vi.mock('@/vault/useAuth', async () => (await import('@/test/documentEditor')).authModule)

import NewInvoiceView from './NewInvoiceView.vue'
import { addItem, auth, fill, plain, savingBridge } from '@/test/documentEditor'

const COMPANY = {
  id: 1,
  user_id: 1,
  company_name: 'Dvořák Consulting',
  contact_person: null,
  tax_percentage: 19,
  default_currency: 'CHF',
  default_invoice_header: null,
  default_invoice_footer: null,
  iban: 'DE89370400440532013000',
}

function storedInvoice(over: Record<string, unknown> = {}) {
  return {
    id: 5,
    invoice_number: 'INV-2024-0003',
    user_id: 1,
    customer_id: null,
    customer_name: 'Jana Nováková',
    customer_email: null,
    customer_phone: null,
    customer_address: 'Na Příkopě 1',
    customer_postal_code: '110 00',
    customer_city: 'Praha',
    customer_country: null,
    invoice_date: '2024-03-01',
    due_date: '2024-03-15',
    delivery_date: null,
    reference_number: 'PO-1',
    header_text: null,
    footer_text: 'Due {due_date}',
    total_amount: 119,
    status: 'sent',
    notes: null,
    currency: 'EUR',
    locked_at: null,
    pdf_data: null,
    items: [
      { id: 1, invoice_id: 5, appointment_id: 3, position: 1, description: 'Work', notes: null, quantity: 1, unit: 'hour', unit_price: 100, tax_rate: 19, discount: 0, total: 100 },
    ],
    ...over,
  }
}

let bridge: ReturnType<typeof savingBridge>
let notices: NotificationMessage[]
const onNotice = (m: NotificationMessage) => notices.push(m)

const mountAt = (path: string) =>
  mountRouted(
    [
      { path: '/invoices', component: { template: '<div data-list />' } },
      { path: '/invoices/new', component: NewInvoiceView },
      { path: '/invoices/:id', component: NewInvoiceView },
    ],
    path,
  )

const calls = (name: string) => db.calls.filter(([n]) => n === name).map(([, a]) => a)

beforeEach(() => {
  db.company = structuredClone(COMPANY)
  db.invoices = new Map()
  db.customers = new Map()
  db.nextId = 10
  db.calls = []
  db.failCreate = null
  db.failUpdate = null
  db.hold = null
  db.customerHold = null
  pdf.builds = []
  auth.user = { id: 1, name: 'Ada Lovelace' }
  notices = []
  notificationBus.on('notify', onNotice)
  bridge = savingBridge()
  i18n.global.locale.value = 'en'
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  notificationBus.off('notify', onNotice)
  vi.useRealTimers()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

describe('a new invoice', () => {
  test('starts with today, due in 14 days, the next number and the raw default texts', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date(2024, 0, 31, 9, 0))
    const { wrapper } = await mountAt('/invoices/new')
    const value = (name: string) => (wrapper.find(`[name="${name}"]`).element as HTMLInputElement).value
    expect(value('invoiceNumber')).toBe('INV-2024-0005')
    expect(value('invoiceDate')).toBe('2024-01-31')
    expect(value('deliveryDate')).toBe('2024-01-31')
    expect(value('dueDate')).toBe('2024-02-14')
    expect(value('headerText')).toBe('Thank you for your order and the trust placed in us!\nWe hereby invoice you for the following services:')
    expect(value('footerText')).toContain('The invoice amount is due by {due_date}.')
    expect(value('footerText')).toMatch(/\{contact_person\}$/)
    expect(value('currency')).toBe('CHF')
    expect(wrapper.find('[data-send]').attributes('disabled')).toBeDefined()
    expect(wrapper.find('[data-no-items]').text()).toBe('No items yet')
    await addItem(wrapper, {})
    expect((wrapper.find('[data-field="taxRate"]').element as HTMLInputElement).value).toBe('19')
  })

  test('without company information new items are taxed at 0 and the currency is EUR', async () => {
    db.company = null
    const { wrapper } = await mountAt('/invoices/new')
    await addItem(wrapper, {})
    expect((wrapper.find('[data-field="taxRate"]').element as HTMLInputElement).value).toBe('0')
    expect((wrapper.find('[name="currency"]').element as HTMLSelectElement).value).toBe('EUR')
  })

  test('saves the screen as a sent invoice without a customer link and returns to the list', async () => {
    const { wrapper, path } = await mountAt('/invoices/new')
    await fill(wrapper, 'customerName', 'Łukasz Wójcik')
    await fill(wrapper, 'referenceNumber', '')
    await addItem(wrapper, { description: 'Consulting', quantity: '2', unitPrice: '100', taxRate: '19', discount: '10' })
    await addItem(wrapper, { description: 'Handbook', unitPrice: '50', taxRate: '7' })
    const taxes = wrapper.findAll('[data-tax-line]').map((l) => plain(l.text()))
    expect(taxes).toEqual(['Tax Amount 7%: CHF 3.50', 'Tax Amount 19%: CHF 34.20'])
    await wrapper.find('[data-send]').trigger('click')
    await flushPromises()
    const [[invoice, items]] = calls('createInvoice') as [Record<string, unknown>, Record<string, unknown>[]][]
    expect(invoice).toMatchObject({
      invoice_number: 'INV-2024-0005',
      user_id: 1,
      customer_id: undefined,
      customer_name: 'Łukasz Wójcik',
      customer_email: '',
      reference_number: '',
      total_amount: 267.7,
      status: 'sent',
      currency: 'CHF',
    })
    expect(items.map((i) => [i.position, i.description, i.total, i.notes])).toEqual([
      [1, 'Consulting', 180, undefined],
      [2, 'Handbook', 50, undefined],
    ])
    expect(path()).toBe('/invoices')
  })

  test('in German, amounts typed with a decimal comma are stored as shown, and the totals count them', async () => {
    i18n.global.locale.value = 'de'
    const { wrapper } = await mountAt('/invoices/new')
    await fill(wrapper, 'customerName', 'Jürgen Weber')
    await addItem(wrapper, { description: 'Beratung', quantity: '1,5', unitPrice: '1.234,56', taxRate: '7', discount: '12,5' })
    await addItem(wrapper, { description: 'Handbuch', quantity: '2', unitPrice: '12.34', taxRate: '19' })
    expect(plain(wrapper.find('[data-net-total]').text())).toBe('Gesamtsumme Netto: 1.645,04 CHF')
    await wrapper.find('[data-save-draft]').trigger('click')
    await flushPromises()
    const [[, items]] = calls('createInvoice') as [unknown, Record<string, unknown>[]][]
    expect(items.map((i) => [i.quantity, i.unit_price, i.tax_rate, i.discount, i.total])).toEqual([
      [1.5, 1234.56, 7, 12.5, 1620.36],
      [2, 12.34, 19, 0, 24.68],
    ])
  })

  test.each([
    ['save', '[data-save-draft]'],
    ['preview', '[data-preview]'],
    ['download', '[data-download]'],
  ])('a quantity that is no number refuses the %s: its field says why and takes the cursor', async (_, button) => {
    const { wrapper, path } = await mountAt('/invoices/new')
    await fill(wrapper, 'customerName', 'Anna')
    await addItem(wrapper, { description: 'Work', quantity: 'two', unitPrice: '10' })
    await addItem(wrapper, { description: 'More', discount: '120' })
    await wrapper.find(button).trigger('click')
    await flushPromises()
    expect(calls('createInvoice')).toEqual([])
    expect(pdf.builds).toEqual([])
    expect(bridge.names()).toEqual([])
    expect(wrapper.find('[data-preview-dialog]').exists()).toBe(false)
    expect(path()).toBe('/invoices/new')
    const quantity = wrapper.find('[data-item][data-position="1"] [data-field="quantity"]')
    expect(wrapper.findAll('[data-number-message]').map((m) => m.text())).toEqual(['Not a number. Example: 1,234.56', 'Allowed: 0 to 100'])
    // The first of them takes the cursor.
    expect(document.activeElement).toBe(quantity.element)
    expect((quantity.element as HTMLInputElement).value).toBe('two')
  })

  test('a failed save shows the error, keeps the input, and a second click waits for the first', async () => {
    const { wrapper, path } = await mountAt('/invoices/new')
    await fill(wrapper, 'customerName', 'Anna')
    await addItem(wrapper, { description: 'Work', unitPrice: '10' })
    let release!: () => void
    db.hold = new Promise((ok) => (release = ok))
    db.failCreate = 'UNIQUE constraint failed: invoices.invoice_number'
    await wrapper.find('[data-save-draft]').trigger('click')
    await wrapper.find('[data-save-draft]').trigger('click')
    release()
    await flushPromises()
    expect(calls('createInvoice')).toHaveLength(1)
    expect(notices).toEqual([{ type: 'error', message: 'Failed to save invoice: Invoice number INV-2024-0005 already exists' }])
    expect(path()).toBe('/invoices/new')
    expect((wrapper.find('[name="customerName"]').element as HTMLInputElement).value).toBe('Anna')
    expect(wrapper.find('[data-save-draft]').attributes('disabled')).toBeUndefined()
  })

  test('the preview draws the document again only when something in it changed', async () => {
    const { wrapper } = await mountAt('/invoices/new')
    await fill(wrapper, 'customerName', 'Anna')
    await addItem(wrapper, { description: 'Work', unitPrice: '100' })
    const preview = async () => {
      await wrapper.find('[data-preview]').trigger('click')
      await flushPromises()
      return wrapper.find('[data-preview-dialog]').attributes('data-preview-dialog')
    }
    const first = await preview()
    expect(await preview()).toBe(first)
    await fill(wrapper, 'customerName', 'Anna Berg')
    const changed = await preview()
    expect(changed).not.toBe(first)
    await addItem(wrapper, { description: 'More work', unitPrice: '5' })
    expect(await preview()).not.toBe(changed)
  })

  test('the document gets the screen values and placeholders filled from them', async () => {
    const { wrapper } = await mountAt('/invoices/new')
    await fill(wrapper, 'customerName', 'Anna')
    await fill(wrapper, 'dueDate', '2024-03-15')
    await addItem(wrapper, { description: 'Work', unitPrice: '100' })
    await wrapper.find('[data-preview]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-preview-dialog]').exists()).toBe(true)
    await wrapper.find('[data-download]').trigger('click')
    await flushPromises()
    const { input, substitute } = pdf.builds[0]
    expect(input).toMatchObject({ customerName: 'Anna', currency: 'CHF', netTotal: 100, grossTotal: 119, locale: 'en' })
    expect([...(input.taxAmounts as Map<number, number>)]).toEqual([[19, 19]])
    expect(plain(substitute('{due_date} {contact_person} {customer_name} {total_amount} {quote_number}'))).toBe(
      '3/15/2024 Ada Lovelace Anna CHF 119.00 {quote_number}',
    )
    // an unsaved invoice is written but never locked
    expect(bridge.names()).toEqual(['bridge:dialog.save', 'bridge:fs.write_file'])
    expect(bridge.calls[0].args).toMatchObject({ defaultPath: 'Invoice_INV-2024-0005.pdf', filters: [{ name: 'PDF', extensions: ['pdf'] }] })
    expect(calls('lockInvoice')).toEqual([])
  })
})

describe('a stored invoice', () => {
  test('loads its fields and saves only what an update may change, emptied fields as cleared', async () => {
    db.invoices.set(5, storedInvoice())
    const { wrapper, path } = await mountAt('/invoices/5')
    expect(wrapper.text()).toContain('Edit Invoice')
    expect(wrapper.find('[data-status-badge]').text()).toBe('Sent')
    await fill(wrapper, 'referenceNumber', '')
    await fill(wrapper, 'invoiceNumber', 'CHANGED')
    await wrapper.find('[data-save-draft]').trigger('click')
    await flushPromises()
    const [[update]] = calls('updateInvoice') as [Record<string, unknown>][]
    expect(update).toMatchObject({ id: 5, reference_number: '', status: 'draft', customer_name: 'Jana Nováková', total_amount: 119 })
    expect(update).not.toHaveProperty('invoice_number')
    expect(update).not.toHaveProperty('invoice_date')
    expect((update.items as Record<string, unknown>[])[0]).toMatchObject({ appointment_id: 3, total: 100 })
    expect(path()).toBe('/invoices')
  })

  test.each(['999', 'abc'])('an id that names no invoice (%s) goes back to the list', async (id) => {
    const { path } = await mountAt(`/invoices/${id}`)
    expect(path()).toBe('/invoices')
  })

  test.each([
    { name: 'a draft is written, not locked', status: 'draft', edit: false, lock: false },
    { name: 'a sent invoice is written and locked', status: 'sent', edit: false, lock: true },
    { name: 'a sent invoice with edits is saved first, then locked', status: 'sent', edit: true, lock: true },
  ])('download: $name', async ({ status, edit, lock }) => {
    db.invoices.set(5, storedInvoice({ status }))
    const { wrapper } = await mountAt('/invoices/5')
    if (edit) await fill(wrapper, 'customerCity', 'Brno')
    await wrapper.find('[data-download]').trigger('click')
    await flushPromises()
    expect(calls('updateInvoice').length).toBe(edit ? 1 : 0)
    const written = bridge.calls.find((c) => c.cmd === 'bridge:fs.write_file')!.args.data as string
    if (lock) {
      expect(calls('lockInvoice')).toEqual([[5, written]])
      expect(wrapper.find('[data-locked-box]').exists()).toBe(true)
      expect(wrapper.find('[data-save-draft]').exists()).toBe(false)
      if (edit) expect(pdf.builds[0].input.customerCity).toBe('Brno')
    } else {
      expect(calls('lockInvoice')).toEqual([])
      expect(wrapper.find('[data-save-draft]').exists()).toBe(true)
    }
  })

  test('download: a failed save of the edits writes nothing and locks nothing', async () => {
    db.invoices.set(5, storedInvoice())
    db.failUpdate = 'disk I/O error'
    const { wrapper } = await mountAt('/invoices/5')
    await fill(wrapper, 'customerCity', 'Brno')
    await wrapper.find('[data-download]').trigger('click')
    await flushPromises()
    expect(bridge.names()).toEqual([])
    expect(calls('lockInvoice')).toEqual([])
    expect(notices).toEqual([{ type: 'error', message: 'Failed to save invoice: disk I/O error' }])
  })

  test('download: a cancelled save dialog writes nothing and does not lock', async () => {
    db.invoices.set(5, storedInvoice())
    bridge.set('bridge:dialog.save', null)
    const { wrapper } = await mountAt('/invoices/5')
    await wrapper.find('[data-download]').trigger('click')
    await flushPromises()
    expect(bridge.names()).toEqual(['bridge:dialog.save'])
    expect(calls('lockInvoice')).toEqual([])
    expect(notices).toEqual([])
  })

  test.each([
    ['en', ['Net Total: €230.00', 'Tax Amount 7%: €3.50', 'Tax Amount 19%: €34.20', 'Gross Total: €267.70'], ['2', '2.5'], ['10% off']],
    ['de', ['Gesamtsumme Netto: 230,00 €', 'Umsatzsteuer 7%: 3,50 €', 'Umsatzsteuer 19%: 34,20 €', 'Gesamtsumme Brutto: 267,70 €'], ['2', '2,5'], ['10 % Rabatt']],
  ])('a locked invoice in %s sums up as the editor does: net, the tax of each rate, gross', async (locale, sums, quantities, discounts) => {
    i18n.global.locale.value = locale as 'en' | 'de'
    const line = (position: number, quantity: number, price: number, rate: number, discount: number) => ({
      id: position, invoice_id: 5, appointment_id: null, position, description: `Line ${position}`, notes: null,
      quantity, unit: 'hour', unit_price: price, tax_rate: rate, discount, total: quantity * price * (1 - discount / 100),
    })
    // 2 x 100 at 10 % off and 19 %; 2.5 x 20 at 7 %.
    const items = [line(1, 2, 100, 19, 10), line(2, 2.5, 20, 7, 0)]
    db.invoices.set(5, storedInvoice({ locked_at: '2024-03-02T10:00:00.000Z', pdf_data: 'JVBERi1zdG9yZWQ=', total_amount: 267.7, items }))
    const { wrapper } = await mountAt('/invoices/5')
    const rows = wrapper.findAll('[data-readonly] tfoot tr').map((r) => plain(r.findAll('td').map((c) => c.text()).join(' ')))
    expect(rows).toEqual(sums)
    expect(plain(wrapper.find('[data-readonly-total]').text())).toBe(sums[3].split(': ')[1])
    expect(wrapper.text()).not.toMatch(/Subtotal|Zwischensumme/)
    expect(wrapper.findAll('[data-readonly-item] td:nth-child(3)').map((c) => c.text())).toEqual(quantities)
    // The discount that makes 2 x 100.00 a line of 180.00.
    expect(wrapper.findAll('[data-readonly-discount]').map((c) => c.text())).toEqual(discounts)
  })

  test('a locked invoice is read-only and previews and downloads its stored document', async () => {
    db.invoices.set(5, storedInvoice({ locked_at: '2024-03-02T10:00:00.000Z', pdf_data: 'JVBERi1zdG9yZWQ=' }))
    const { wrapper } = await mountAt('/invoices/5')
    expect(wrapper.find('[data-locked-badge]').exists()).toBe(true)
    expect(wrapper.find('[data-editable]').exists()).toBe(false)
    expect(wrapper.find('[data-readonly-total]').text()).toBe('€119.00')
    expect(wrapper.text()).toContain('Na Příkopě 1 110 00 Praha')
    await wrapper.find('[data-preview]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-preview-dialog]').attributes('data-preview-dialog')).toBe('data:application/pdf;base64,JVBERi1zdG9yZWQ=')
    await wrapper.find('[data-preview-download]').trigger('click')
    await flushPromises()
    expect(pdf.builds).toEqual([])
    expect(bridge.calls.find((c) => c.cmd === 'bridge:fs.write_file')!.args.data).toBe('JVBERi1zdG9yZWQ=')
  })

  test.each([
    { name: 'a download', edit: false, action: '[data-download]', written: ['bridge:dialog.save', 'bridge:fs.write_file', 'bridge:fs.write_file'] },
    { name: 'a download with edits', edit: true, action: '[data-download]', written: [] },
    { name: 'a save', edit: true, action: '[data-send]', written: [] },
  ])('an editor left open while another window locked the invoice: $name is refused and says so', async ({ edit, action, written }) => {
    db.invoices.set(5, storedInvoice())
    const { wrapper, path } = await mountAt('/invoices/5')
    if (edit) await fill(wrapper, 'customerCity', 'Brno')
    // the other window downloads the sent invoice and so locks it
    Object.assign(db.invoices.get(5)!, { locked_at: '2024-03-02T10:00:00.000Z', pdf_data: 'JVBERi1maXJzdA==' })
    await wrapper.find(action).trigger('click')
    await flushPromises()
    expect(notices).toEqual([{ type: 'warning', message: 'This invoice was locked in another window in the meantime. The stored document is shown.' }])
    expect(db.invoices.get(5)).toMatchObject({ locked_at: '2024-03-02T10:00:00.000Z', pdf_data: 'JVBERi1maXJzdA==', customer_city: 'Praha' })
    // read-only, showing what is stored; a file written by the refused download holds the stored document
    expect(path()).toBe('/invoices/5')
    expect(wrapper.find('[data-locked-box]').exists()).toBe(true)
    expect(wrapper.find('[data-editable]').exists()).toBe(false)
    expect(wrapper.text()).toContain('110 00 Praha')
    expect(bridge.names()).toEqual(written)
    if (written.length) expect(bridge.calls.at(-1)!.args.data).toBe('JVBERi1maXJzdA==')
  })

  test('choosing a customer copies its fields; Edit clears them and the items', async () => {
    db.customers.set(8, { id: 8, name: 'Zdeněk Dvořák', email: 'z@example.cz', city: 'Brno', company_name: 'ZD s.r.o.', address: null })
    const { wrapper } = await mountAt('/invoices/new')
    await addItem(wrapper, {})
    await fill(wrapper, 'customer', 'Zd')
    await flushPromises()
    expect(wrapper.find('[data-customer-result]').text()).toContain('ZD s.r.o. • Brno')
    await wrapper.find('[data-customer-result]').trigger('click')
    expect((wrapper.find('[name="customerCity"]').element as HTMLInputElement).value).toBe('Brno')
    expect(wrapper.find('[data-chosen-customer]').text()).toContain('ZD s.r.o.')
    await wrapper.find('[data-clear-customer]').trigger('click')
    expect((wrapper.find('[name="customerName"]').element as HTMLInputElement).value).toBe('')
    expect(wrapper.findAll('[data-item]')).toHaveLength(0)
    expect(wrapper.find('[data-send]').attributes('disabled')).toBeDefined()
  })
})


test('opening another invoice while one is shown asks about unsaved input, then starts afresh with it', async () => {
  db.invoices.set(5, storedInvoice())
  db.invoices.set(7, storedInvoice({ id: 7, invoice_number: 'INV-2024-0007', customer_name: 'Petr Novák', status: 'paid' }))
  const { wrapper, router } = await mountAt('/invoices/5')
  await fill(wrapper, 'customerName', 'edited')
  const question = () => document.body.querySelector('[data-leave-question]')
  const answer = async (button: 'cancel' | 'confirm') => {
    ;(document.body.querySelector(`[data-dialog-${button}]`) as HTMLButtonElement).click()
    await flushPromises()
  }
  // Keep editing: the invoice stays as typed.
  const stayed = router.push('/invoices/7')
  await flushPromises()
  expect(question()).not.toBeNull()
  await answer('cancel')
  await stayed
  expect(router.currentRoute.value.fullPath).toBe('/invoices/5')
  expect((wrapper.find('[name="customerName"]').element as HTMLInputElement).value).toBe('edited')
  // Discard: the other invoice opens.
  const left = router.push('/invoices/7')
  await flushPromises()
  await answer('confirm')
  await left
  await flushPromises()
  expect(question()).toBeNull()
  expect((wrapper.find('[name="invoiceNumber"]').element as HTMLInputElement).value).toBe('INV-2024-0007')
  expect((wrapper.find('[name="customerName"]').element as HTMLInputElement).value).toBe('Petr Novák')
  expect(wrapper.find('[data-status-badge]').text()).toBe('Paid')
})

// A draft as the scale data set (bench/scale/dataset.mjs) stores it: whole quantities as
// integers, whole prices and rates as reals, discount 0, no notes, no delivery date, reference,
// header or footer, a currency other than the default, a total with binary noise, and a customer
// whose record differs from the document's copies.
function scaleDraft(over: Record<string, unknown> = {}) {
  const item = (j: number, position: number) => ({
    id: j,
    uuid: `ii-${j}`,
    invoice_id: 2085,
    appointment_id: null,
    position,
    description: `${['Beratung', 'Entwicklung', 'Wartung', 'Schulung'][j % 4]} ${j}`,
    quantity: 1 + (j % 8),
    unit_price: 40 + (j % 60),
    total: (1 + (j % 8)) * (40 + (j % 60)),
    unit: ['hour', 'piece', 'flat_rate'][j % 3],
    tax_rate: j % 5 === 0 ? 7 : 19,
    discount: 0,
    is_deleted: 0,
    notes: null,
  })
  return storedInvoice({
    id: 2085,
    uuid: 'inv-00002085',
    invoice_number: 'INV-2017-02085',
    customer_id: 4711,
    customer_name: 'Jürgen Weber 4711',
    customer_email: 'jurgen.4711@example.org',
    customer_phone: '+49 30 0104710',
    customer_address: 'Lindenallee 32',
    customer_postal_code: '1010',
    customer_city: 'Wien',
    customer_country: 'Österreich',
    invoice_date: '2017-09-21',
    due_date: '2017-10-05',
    reference_number: null,
    footer_text: null,
    total_amount: 2356.2000000000003,
    status: 'draft',
    currency: 'CHF',
    is_deleted: 0,
    created_at: '2017-09-21T09:00:00.000Z',
    updated_at: '2017-09-21T09:00:00.000Z',
    paid_at: null,
    items: [10421, 10422, 10423, 10424, 10425].map((j, i) => item(j, i + 1)),
    ...over,
  })
}

const scaleCustomer = {
  id: 4711,
  name: 'Jürgen Weber',
  email: null,
  phone: '+43 1 555',
  company_name: 'Weber GmbH',
  address: 'Hauptstraße 1',
  postal_code: '8010',
  city: 'Graz',
  country: null,
  created_by: 1,
}

describe('a stored document left untouched leaves without a question', () => {
  const question = () => document.body.querySelector('[data-leave-question]')
  const leave = async (router: Awaited<ReturnType<typeof mountAt>>['router'], to = '/invoices') => {
    const left = router.push(to)
    await flushPromises()
    const asked = question() !== null
    // Keep editing, so that an asked question does not hold the test.
    if (asked) (document.body.querySelector('[data-dialog-cancel]') as HTMLButtonElement).click()
    await left
    return { asked, path: router.currentRoute.value.fullPath }
  }
  const odd = (over: Record<string, unknown>) => scaleDraft({ items: [{ ...scaleDraft().items[0], ...over }] })

  test.each([
    ['as the scale data set stores it', scaleDraft()],
    ['with an item of no quantity, unit, rate or discount', odd({ quantity: null, unit: null, tax_rate: null, discount: null })],
    ['with an item of an unknown unit, a fractional rate and an empty note', odd({ unit: 'day', tax_rate: 7.7, notes: '', quantity: 0.5 })],
    ['with an item total that is not its line net', odd({ total: 1 })],
    ['with prices and quantities of many decimals', odd({ quantity: 0.30000000000000004, unit_price: 1234567.891 })],
    ['with no due date and a delivery date with a time', scaleDraft({ due_date: null, delivery_date: '2017-09-21T00:00:00.000Z' })],
    ['with empty copies of the customer', scaleDraft({ customer_email: null, customer_address: null, customer_city: null, customer_name: '' })],
    ['with no currency and texts with Windows line ends', scaleDraft({ currency: null, header_text: 'Dear\r\ncustomer', notes: 'a\r\nb' })],
  ])('%s', async (_, stored) => {
    db.customers.set(4711, scaleCustomer)
    db.invoices.set(2085, stored)
    const { wrapper, router } = await mountAt('/invoices/2085')
    expect(wrapper.findAll('[data-item]')).toHaveLength(stored.items.length)
    expect(await leave(router)).toEqual({ asked: false, path: '/invoices' })
  })

  test.each([
    ['is still being read', () => (db.customerHold = new Promise(() => {}))],
    ['is gone', () => db.customers.delete(4711)],
    ['cannot be decrypted', () => db.customers.set(4711, new Error('Decryption failed - invalid key or corrupted data'))],
  ])('and so does one whose customer record %s', async (_, arrange) => {
    db.customers.set(4711, scaleCustomer)
    arrange()
    db.invoices.set(2085, scaleDraft())
    const { wrapper, router } = await mountAt('/invoices/2085')
    expect((wrapper.find('[name="customerName"]').element as HTMLInputElement).value).toBe('Jürgen Weber 4711')
    expect(await leave(router)).toEqual({ asked: false, path: '/invoices' })
  })

  test('an edit made while the customer record is read is unsaved; a record read late belongs to its own document only', async () => {
    db.customers.set(4711, scaleCustomer)
    let release!: () => void
    db.customerHold = new Promise((ok) => (release = ok))
    db.invoices.set(2085, scaleDraft())
    db.invoices.set(7, storedInvoice({ id: 7, invoice_number: 'INV-2024-0007', customer_name: 'Petr Novák' }))
    const { wrapper, router } = await mountAt('/invoices/2085')
    await fill(wrapper, 'customerName', 'Jürgen Weber')
    expect(await leave(router)).toEqual({ asked: true, path: '/invoices/2085' })

    // Another invoice, without a customer, opens before the first one's customer is read.
    await fill(wrapper, 'customerName', 'Jürgen Weber 4711')
    expect(await leave(router, '/invoices/7')).toEqual({ asked: false, path: '/invoices/7' })
    release()
    await flushPromises()
    expect((wrapper.find('[name="invoiceNumber"]').element as HTMLInputElement).value).toBe('INV-2024-0007')
    expect(wrapper.find('[data-chosen-customer]').exists()).toBe(false)
    expect(await leave(router)).toEqual({ asked: false, path: '/invoices' })
  })
})

describe('what the document cannot show', () => {
  const fields = (wrapper: Awaited<ReturnType<typeof mountAt>>['wrapper']) =>
    wrapper.findAll('[data-unprintable-field]').map((f) => f.text())

  test.each([
    {
      locale: 'en',
      listed: ['Name: 王 小 明', 'Item 1 (Description): ش ر ك ة', 'Company Name (Settings): 株 式 会 社'],
      refused: 'The document cannot be made: these fields hold characters its font cannot print: Name, Item 1 (Description), Company Name (Settings).',
    },
    {
      locale: 'de',
      listed: ['Name: 王 小 明', 'Position 1 (Beschreibung): ش ر ك ة', 'Firmenname (Einstellungen): 株 式 会 社'],
      refused:
        'Das Dokument kann nicht erstellt werden: Diese Felder enthalten Zeichen, die seine Schrift nicht drucken kann: Name, Position 1 (Beschreibung), Firmenname (Einstellungen).',
    },
  ])('in $locale the editor names each field, and neither previews nor downloads until they change', async ({ locale, listed, refused }) => {
    i18n.global.locale.value = locale as 'en'
    db.company = { ...structuredClone(COMPANY), company_name: '株式会社 Dvořák' }
    const { wrapper } = await mountAt('/invoices/new')
    expect(fields(wrapper)).toEqual([listed[2]])
    await fill(wrapper, 'customerName', '王小明 Γιώργος Иван')
    await addItem(wrapper, { description: 'شركة consulting', unitPrice: '100' })
    expect(fields(wrapper)).toEqual(listed)

    const previews = pdf.previews
    await wrapper.find('[data-preview]').trigger('click')
    await wrapper.find('[data-download]').trigger('click')
    await flushPromises()
    expect(pdf.previews - previews + pdf.builds.length).toBe(0)
    expect(bridge.names()).toEqual([])
    expect(notices.map((n) => [n.type, n.message])).toEqual([
      ['error', refused],
      ['error', refused],
    ])
    // the typed texts stay; the invoice itself can still be saved as it is
    expect((wrapper.find('[name="customerName"]').element as HTMLInputElement).value).toBe('王小明 Γιώργος Иван')

    await fill(wrapper, 'customerName', 'Γιώργος Иван')
    await wrapper.findAll('[data-item] [data-product-suggestions] input')[0].setValue('consulting')
    expect(fields(wrapper)).toEqual([listed[2]])
  })

  test('header and footer are checked as printed, their placeholders filled in', async () => {
    const { wrapper } = await mountAt('/invoices/new')
    await fill(wrapper, 'footerText', 'Thanks 🙂\n{customer_name}')
    expect(fields(wrapper)).toEqual(['Footer Text: 🙂'])
    await fill(wrapper, 'customerName', 'Анна 李')
    expect(fields(wrapper)).toEqual(['Name: 李', 'Footer Text: 🙂 李'])
  })

  test.each([
    { iban: 'DE00 1234 5678 0000 0000 00', bic: 'COBADEFFXXX', currency: 'EUR', note: /no payment code: the IBAN in Settings is not valid\. The check digits do not match/ },
    { iban: 'DE89 3704 0044 0532 0130 0', bic: null, currency: 'EUR', note: /no payment code.*IBANs of the country Germany have 22\./ },
    { iban: 'DE89 3704 0044 0532 0130 00', bic: 'COBADEF', currency: 'EUR', note: /The BIC in Settings is not valid and is left out of the payment code\. A BIC has 8 or 11/ },
    { iban: 'DE00 1234 5678 0000 0000 00', bic: null, currency: 'USD', note: null },
    { iban: 'de89 3704 0044 0532 0130 00', bic: 'coba de ff', currency: 'EUR', note: null },
    { iban: null, bic: null, currency: 'EUR', note: null },
  ])('payment code of $iban / $bic in $currency', async ({ iban, bic, currency, note }) => {
    db.company = { ...structuredClone(COMPANY), iban, bic, default_currency: currency }
    const { wrapper } = await mountAt('/invoices/new')
    const notes = wrapper.findAll('[data-payment-code-note]').map((n) => n.text())
    if (note) expect(notes).toEqual([expect.stringMatching(note)])
    else expect(notes).toEqual([])
  })
})
