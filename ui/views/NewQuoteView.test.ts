import { beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { i18n } from '@/i18n'

// An in-memory data layer: the screen's only way to storage.
const db = vi.hoisted(() => ({
  company: null as Record<string, unknown> | null,
  quotes: new Map<number, Record<string, unknown>>(),
  customers: new Map<number, Record<string, unknown>>(),
  nextId: 1,
  calls: [] as [string, unknown[]][],
  failSave: null as string | null,
  failConvert: null as string | null,
  hold: null as Promise<void> | null,
}))
vi.mock('@/data', () => {
  const record = (name: string, args: unknown[]) => db.calls.push([name, args])
  return {
    getCompanyInfo: vi.fn(async () => db.company),
    nextQuoteNumber: vi.fn(async () => 'A-2024-0005'),
    getQuoteWithItems: vi.fn(async (id: number) => {
      const row = db.quotes.get(id)
      return row ? structuredClone(row) : null
    }),
    getCustomer: vi.fn(async (id: number) => db.customers.get(id) ?? null),
    searchCustomers: vi.fn(async (text: string) =>
      [...db.customers.values()].filter((c) => String(c.name).toLowerCase().includes(text.toLowerCase())),
    ),
    createQuote: vi.fn(async (quote: Record<string, unknown>, items: unknown[]) => {
      record('createQuote', [quote, items])
      if (db.hold) await db.hold
      if (db.failSave) throw db.failSave
      return db.nextId++
    }),
    updateQuote: vi.fn(async (quote: Record<string, unknown>) => {
      record('updateQuote', [quote])
      if (db.failSave) throw db.failSave
      const row = db.quotes.get(quote.id as number)!
      for (const [k, v] of Object.entries(quote)) if (v !== undefined && k !== 'items') row[k] = v
      if (quote.items) row.items = quote.items
    }),
    convertQuoteToInvoice: vi.fn(async (id: number) => {
      record('convertQuoteToInvoice', [id])
      if (db.hold) await db.hold
      if (db.failConvert) throw db.failConvert
      return 31
    }),
  }
})

// The document builder is tested on its own; here it hands back what it was given.
const pdf = vi.hoisted(() => ({
  builds: [] as { input: Record<string, unknown>; substitute: (t: string) => string; formatDate: (t: string) => string }[],
}))
vi.mock('@/pdf/quote', () => {
  const build = async (input: Record<string, unknown>, _t: unknown, formatDate: (t: string) => string, substitute: (t: string) => string) => {
    pdf.builds.push({ input, substitute, formatDate })
    const bytes = new TextEncoder().encode(`%PDF-${pdf.builds.length}`)
    return { output: () => bytes.buffer }
  }
  return {
    buildQuotePdf: vi.fn(build),
    generateQuotePdfDataUri: vi.fn(async (...args: Parameters<typeof build>) => {
      await build(...args)
      return 'data:application/pdf;filename=generated.pdf;base64,JVBERi0='
    }),
  }
})
vi.mock('@/components/PdfPreviewDialog.vue', async () => (await import('@/test/documentEditor')).pdfPreviewDialogModule)
vi.mock('@/vault/useAuth', async () => (await import('@/test/documentEditor')).authModule)

import NewQuoteView from './NewQuoteView.vue'
import { COMPANY_BASE, addItem, fill, mountEditor, plain, prepareEditorTests, savingBridge } from '@/test/documentEditor'

const COMPANY = { ...COMPANY_BASE, default_currency: 'EUR', default_quote_header: null, default_quote_footer: null }
const CUSTOMER = { id: 8, name: 'Zdeněk Dvořák', email: 'z@example.cz', phone: null, address: 'Náměstí 1', postal_code: '602 00', city: 'Brno', country: 'CZ', company_name: 'ZD s.r.o.', created_by: 1 }

function storedQuote(over: Record<string, unknown> = {}) {
  return {
    id: 5,
    quote_number: 'A-2024-0007',
    user_id: 1,
    customer_id: 8,
    customer_name: 'Zdeněk Dvořák',
    customer_email: null,
    customer_phone: null,
    customer_address: 'Náměstí 1',
    customer_postal_code: '602 00',
    customer_city: 'Brno',
    customer_country: null,
    quote_date: '2024-03-01',
    valid_until: '2024-03-31',
    header_text: 'Dear {customer_name}',
    footer_text: null,
    total_amount: 119,
    status: 'sent',
    notes: 'call first',
    currency: 'EUR',
    items: [
      { id: 1, quote_id: 5, position: 1, description: 'Work', notes: null, quantity: 2.5, unit: 'hour', unit_price: 40, tax_rate: 19, discount: 0, total: 100 },
    ],
    ...over,
  }
}

const { notices } = prepareEditorTests()
let bridge: ReturnType<typeof savingBridge>

const mountAt = (path: string) =>
  mountEditor(NewQuoteView, '/quotes', path, [{ path: '/invoices/:id', component: { template: '<div data-invoice />' } }])
type Wrapper = Awaited<ReturnType<typeof mountAt>>['wrapper']

const value = (wrapper: Wrapper, name: string) => (wrapper.find(`[name="${name}"]`).element as HTMLInputElement).value
async function chooseCustomer(wrapper: Wrapper, search = 'Zd') {
  await fill(wrapper, 'customer', search)
  await flushPromises()
  await wrapper.find('[data-customer-result]').trigger('click')
}
const calls = (name: string) => db.calls.filter(([n]) => n === name).map(([, a]) => a)
const writes = () => bridge.calls.filter((c) => c.cmd === 'bridge:fs.write_file')

beforeEach(() => {
  db.company = structuredClone(COMPANY)
  db.quotes = new Map()
  db.customers = new Map([[8, structuredClone(CUSTOMER)]])
  db.nextId = 10
  db.calls = []
  db.failSave = null
  db.failConvert = null
  db.hold = null
  pdf.builds = []
  bridge = savingBridge()
})

describe('a new quote', () => {
  test('starts today, valid for 30 days, with the next number and the raw default texts', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date(2024, 0, 31, 9, 0))
    const { wrapper } = await mountAt('/quotes/new')
    expect(wrapper.text()).toContain('New Quote')
    expect(wrapper.find('[data-status-badge]').exists()).toBe(false)
    expect(value(wrapper, 'quoteNumber')).toBe('A-2024-0005')
    expect(value(wrapper, 'quoteDate')).toBe('2024-01-31')
    expect(value(wrapper, 'validUntil')).toBe('2024-03-01')
    expect(value(wrapper, 'headerText')).toBe('Thank you for your interest in our services!\nWe are pleased to submit the following quote:')
    expect(value(wrapper, 'footerText')).toBe(
      'This quote is valid until {valid_until}.\nWe look forward to working with you.\n\nBest regards,\n{contact_person}',
    )
    expect(value(wrapper, 'currency')).toBe('EUR')
    expect(wrapper.find('[data-convert]').exists()).toBe(false)
    expect(wrapper.find('[data-no-items]').text()).toBe('No items yet')
  })

  test.each([
    { name: 'a company rate of 19', company: { tax_percentage: 19 }, rate: '19' },
    { name: 'a company rate of 0', company: { tax_percentage: 0 }, rate: '0' },
    { name: 'no company', company: null, rate: '0' },
  ])('a new item with $name is one hour at 0, taxed at $rate', async ({ company, rate }) => {
    db.company = company && { ...COMPANY, ...company }
    const { wrapper } = await mountAt('/quotes/new')
    await addItem(wrapper, {})
    const field = (f: string) => (wrapper.find(`[data-field="${f}"]`).element as HTMLInputElement).value
    expect([field('quantity'), field('unit'), field('unitPrice'), field('taxRate')]).toEqual(['1', 'hour', '0', rate])
  })

  test('needs a customer and an item; Edit on the chosen customer empties the fields and the items', async () => {
    const { wrapper } = await mountAt('/quotes/new')
    const disabled = () => ['[data-save-draft]', '[data-send]'].map((s) => wrapper.find(s).attributes('disabled') !== undefined)
    await addItem(wrapper, { description: 'Work', unitPrice: '10' })
    expect(disabled()).toEqual([true, true])
    await fill(wrapper, 'customer', 'Z')
    await flushPromises()
    expect(wrapper.find('[data-customer-result]').exists()).toBe(false)
    await chooseCustomer(wrapper)
    expect(wrapper.find('[data-chosen-customer]').text()).toContain('ZD s.r.o.')
    expect([value(wrapper, 'customerName'), value(wrapper, 'customerCity'), value(wrapper, 'customerPhone')]).toEqual(['Zdeněk Dvořák', 'Brno', ''])
    expect(disabled()).toEqual([false, false])
    await wrapper.find('[data-clear-customer]').trigger('click')
    expect(value(wrapper, 'customerName')).toBe('')
    expect(value(wrapper, 'customer')).toBe('')
    expect(wrapper.findAll('[data-item]')).toHaveLength(0)
    expect(disabled()).toEqual([true, true])
    await wrapper.find('[data-send]').trigger('click')
    await flushPromises()
    expect(calls('createQuote')).toEqual([])
  })

  test('totals in cents with the lower rate first; Send Quote stores a sent quote and returns to the list', async () => {
    const { wrapper, path } = await mountAt('/quotes/new')
    await chooseCustomer(wrapper)
    await fill(wrapper, 'customerEmail', '')
    await fill(wrapper, 'notes', '')
    await addItem(wrapper, { description: 'Consulting', quantity: '2', unitPrice: '100', taxRate: '19', discount: '10' })
    await addItem(wrapper, { description: 'Handbook', unitPrice: '50', taxRate: '7' })
    await addItem(wrapper, { description: 'Travel', unitPrice: '0.333', taxRate: '0' })
    await addItem(wrapper, { description: 'Removed', unitPrice: '1' })
    await wrapper.findAll('[data-remove-item]')[3].trigger('click')
    expect(wrapper.findAll('[data-tax-line]').map((l) => plain(l.text()))).toEqual(['Tax Amount 7%: €3.50', 'Tax Amount 19%: €34.20'])
    expect(plain(wrapper.find('[data-net-total]').text())).toBe('Net Total: €230.33')
    expect(plain(wrapper.find('[data-gross-total]').text())).toBe('Gross Total: €268.03')
    await fill(wrapper, 'currency', 'CHF')
    expect(plain(wrapper.find('[data-gross-total]').text())).toBe('Gross Total: CHF 268.03')

    await wrapper.find('[data-send]').trigger('click')
    await flushPromises()
    const [[quote, items]] = calls('createQuote') as [Record<string, unknown>, Record<string, unknown>[]][]
    expect(quote).toEqual({
      quote_number: 'A-2024-0005',
      user_id: 1,
      customer_id: 8,
      quote_date: expect.stringMatching(/^\d{4}-\d{2}-\d{2}$/),
      customer_name: 'Zdeněk Dvořák',
      customer_email: '',
      customer_phone: '',
      customer_address: 'Náměstí 1',
      customer_postal_code: '602 00',
      customer_city: 'Brno',
      customer_country: 'CZ',
      valid_until: expect.stringMatching(/^\d{4}-\d{2}-\d{2}$/),
      header_text: expect.stringContaining('Thank you for your interest'),
      footer_text: expect.stringContaining('{valid_until}'),
      total_amount: 268.03,
      status: 'sent',
      notes: '',
      currency: 'CHF',
    })
    expect(items.map((i) => [i.position, i.description, i.total, i.tax_rate, i.discount])).toEqual([
      [1, 'Consulting', 180, 19, 10],
      [2, 'Handbook', 50, 7, 0],
      [3, 'Travel', 0.33, 0, 0],
    ])
    expect(items[0]).not.toHaveProperty('appointment_id')
    expect(path()).toBe('/quotes')
  })

  test('a failed save shows the error and keeps the input; a second click waits for the first', async () => {
    const { wrapper, path } = await mountAt('/quotes/new')
    await chooseCustomer(wrapper)
    await addItem(wrapper, { description: 'Work', unitPrice: '10' })
    let release!: () => void
    db.hold = new Promise((ok) => (release = ok))
    db.failSave = 'UNIQUE constraint failed: quotes.quote_number'
    await wrapper.find('[data-save-draft]').trigger('click')
    await wrapper.find('[data-save-draft]').trigger('click')
    await wrapper.find('[data-send]').trigger('click')
    release()
    await flushPromises()
    expect(calls('createQuote')).toHaveLength(1)
    expect(notices).toEqual([{ type: 'error', message: 'Failed to save quote: Quote number A-2024-0005 already exists' }])
    expect(console.error).toHaveBeenCalledWith('Failed to save quote:', 'UNIQUE constraint failed: quotes.quote_number')
    expect(path()).toBe('/quotes/new')
    expect(value(wrapper, 'customerName')).toBe('Zdeněk Dvořák')
    expect(wrapper.findAll('[data-item]')).toHaveLength(1)
    // corrected, it saves
    db.failSave = null
    db.hold = null
    await fill(wrapper, 'quoteNumber', 'A-2024-0099')
    await wrapper.find('[data-save-draft]').trigger('click')
    await flushPromises()
    expect((calls('createQuote')[1][0] as Record<string, unknown>).quote_number).toBe('A-2024-0099')
    expect(path()).toBe('/quotes')
  })

  test('preview and download of a quote never saved; placeholders filled only in the document', async () => {
    db.company = { ...COMPANY, contact_person: null }
    const { wrapper } = await mountAt('/quotes/new')
    await fill(wrapper, 'customerName', 'Anna')
    await fill(wrapper, 'validUntil', '2024-03-31')
    await fill(wrapper, 'headerText', 'Dear {customer_name}, {customer_name}!')
    await addItem(wrapper, { description: 'Work', unitPrice: '100' })
    await wrapper.find('[data-preview]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-preview-dialog]').exists()).toBe(true)
    const { input, substitute, formatDate } = pdf.builds[0]
    expect(input).toMatchObject({ customerName: 'Anna', quoteNumber: 'A-2024-0005', validUntil: '2024-03-31', netTotal: 100, grossTotal: 119, currency: 'EUR', locale: 'en' })
    expect(input.headerText).toBe('Dear {customer_name}, {customer_name}!')
    expect([...(input.taxAmounts as Map<number, number>)]).toEqual([[19, 19]])
    expect(substitute(input.headerText as string)).toBe('Dear Anna, Anna!')
    expect(plain(substitute('{valid_until} {quote_number} {contact_person} {company_name} {total_amount} {net_amount} {due_date} {customer_company}'))).toBe(
      '3/31/2024 A-2024-0005 Ada Lovelace Dvořák Consulting €119.00 €100.00 {due_date} ',
    )
    expect(formatDate('2024-03-01')).toBe('3/1/2024')
    expect(value(wrapper, 'headerText')).toBe('Dear {customer_name}, {customer_name}!')

    await wrapper.find('[data-preview-download]').trigger('click')
    await flushPromises()
    expect(bridge.names()).toEqual(['bridge:dialog.save', 'bridge:fs.write_file'])
    expect(bridge.calls[0].args).toMatchObject({ defaultPath: 'Quote_A-2024-0005.pdf', filters: [{ name: 'PDF', extensions: ['pdf'] }] })
    expect(db.calls).toEqual([])
    await fill(wrapper, 'quoteNumber', '')
    await wrapper.find('[data-download]').trigger('click')
    await flushPromises()
    expect(bridge.calls[2].args).toMatchObject({ defaultPath: 'Quote_.pdf' })
  })
})

describe('a stored quote', () => {
  test('loads its fields and saves only what an update may change, emptied fields as cleared', async () => {
    db.quotes.set(5, storedQuote())
    const { wrapper, path } = await mountAt('/quotes/5')
    expect(wrapper.text()).toContain('Edit Quote')
    expect(wrapper.find('[data-status-badge]').text()).toBe('Sent')
    expect(value(wrapper, 'footerText')).toBe('')
    expect(value(wrapper, 'headerText')).toBe('Dear {customer_name}')
    expect((wrapper.find('[data-field="quantity"]').element as HTMLInputElement).value).toBe('2.5')
    await fill(wrapper, 'headerText', '')
    await fill(wrapper, 'quoteNumber', 'CHANGED')
    await fill(wrapper, 'quoteDate', '2025-01-01')
    // A quote needs its customer's name: the field says so and nothing is stored.
    await fill(wrapper, 'customerName', '  ')
    await wrapper.find('[data-save-draft]').trigger('click')
    await flushPromises()
    expect(calls('updateQuote')).toHaveLength(0)
    expect(value(wrapper, 'customerName')).toBe('')
    expect(wrapper.find('[name="customerName"]').element.closest('[data-valid]')!.getAttribute('data-valid')).toBe('false')
    expect(wrapper.text()).toContain('Please enter a name')
    await fill(wrapper, 'customerName', 'Jana Nováková')
    await wrapper.find('[data-save-draft]').trigger('click')
    await flushPromises()
    const [[update]] = calls('updateQuote') as [Record<string, unknown>][]
    expect(update).toMatchObject({ id: 5, header_text: '', footer_text: '', customer_name: 'Jana Nováková', status: 'draft', notes: 'call first', total_amount: 119 })
    for (const key of ['quote_number', 'quote_date', 'customer_id', 'user_id']) expect(update).not.toHaveProperty(key)
    expect((update.items as Record<string, unknown>[])[0]).toMatchObject({ quantity: 2.5, unit_price: 40, total: 100 })
    expect(path()).toBe('/quotes')
  })

  test('a quote whose customer is gone can still be saved', async () => {
    db.quotes.set(5, storedQuote({ customer_id: 99 }))
    const { wrapper } = await mountAt('/quotes/5')
    expect(wrapper.find('[data-chosen-customer]').text()).toContain('Zdeněk Dvořák')
    await wrapper.find('[data-send]').trigger('click')
    await flushPromises()
    expect(calls('updateQuote')).toHaveLength(1)
  })

  test.each(['999', 'abc'])('an id that names no quote (%s) goes back to the list', async (id) => {
    const { path } = await mountAt(`/quotes/${id}`)
    expect(path()).toBe('/quotes')
  })

  test('an accepted quote converts once into the invoice the editor then opens', async () => {
    db.quotes.set(5, storedQuote({ status: 'accepted' }))
    const { wrapper, path } = await mountAt('/quotes/5')
    let release!: () => void
    db.hold = new Promise((ok) => (release = ok))
    await wrapper.find('[data-convert]').trigger('click')
    await wrapper.find('[data-convert]').trigger('click')
    release()
    await flushPromises()
    expect(calls('convertQuoteToInvoice')).toEqual([[5]])
    expect(notices).toEqual([{ type: 'success', message: 'Invoice created from the quote' }])
    expect(path()).toBe('/invoices/31')
  })

  test('a failed conversion says so in German too, with the cause', async () => {
    db.quotes.set(5, storedQuote({ status: 'accepted' }))
    db.failConvert = 'Quote not found'
    i18n.global.locale.value = 'de'
    const { wrapper, path } = await mountAt('/quotes/5')
    await wrapper.find('[data-convert]').trigger('click')
    await flushPromises()
    expect(notices).toEqual([{ type: 'error', message: 'Angebot konnte nicht in eine Rechnung umgewandelt werden: Quote not found' }])
    expect(console.error).toHaveBeenCalledWith('Failed to convert quote to invoice:', 'Quote not found')
    expect(path()).toBe('/quotes/5')
  })

  test('Save Draft on an accepted quote stores a draft, which offers no conversion when opened again', async () => {
    db.quotes.set(5, storedQuote({ status: 'accepted' }))
    const { wrapper, router } = await mountAt('/quotes/5')
    expect(wrapper.find('[data-convert]').exists()).toBe(true)
    await wrapper.find('[data-save-draft]').trigger('click')
    await flushPromises()
    expect(db.quotes.get(5)!.status).toBe('draft')
    await router.push('/quotes/5')
    await flushPromises()
    expect(wrapper.find('[data-status-badge]').text()).toBe('Draft')
    expect(wrapper.find('[data-convert]').exists()).toBe(false)
  })

  test.each([
    { name: 'unchanged: written as stored, nothing saved', edit: null, saved: 0 },
    { name: 'edited: saved first with its status, then written as stored', edit: ['customerCity', 'Ostrava'], saved: 1 },
    { name: 'number edited: the file and document keep the stored number', edit: ['quoteNumber', 'A-2024-0999'], saved: 1 },
  ])('download, $name', async ({ edit, saved }) => {
    db.quotes.set(5, storedQuote())
    const { wrapper } = await mountAt('/quotes/5')
    if (edit) await fill(wrapper, edit[0], edit[1])
    await wrapper.find('[data-download]').trigger('click')
    await flushPromises()
    const updates = calls('updateQuote') as [Record<string, unknown>][]
    expect(updates).toHaveLength(saved)
    if (saved) expect(updates[0][0]).toMatchObject({ id: 5, status: 'sent' })
    expect(writes()).toHaveLength(1)
    expect(bridge.calls[0].args).toMatchObject({ defaultPath: 'Quote_A-2024-0007.pdf' })
    const { input } = pdf.builds[0]
    expect(input.quoteNumber).toBe('A-2024-0007')
    if (edit?.[0] === 'customerCity') expect(input.customerCity).toBe('Ostrava')
    // the screen stays, and a second download has nothing left to save
    await wrapper.find('[data-download]').trigger('click')
    await flushPromises()
    expect(calls('updateQuote')).toHaveLength(saved)
    expect(writes()).toHaveLength(2)
  })

  test('download: a failed save of the edits writes nothing; a cancelled dialog writes nothing', async () => {
    db.quotes.set(5, storedQuote())
    db.failSave = 'disk I/O error'
    const { wrapper } = await mountAt('/quotes/5')
    await fill(wrapper, 'customerCity', 'Ostrava')
    await wrapper.find('[data-download]').trigger('click')
    await flushPromises()
    expect(bridge.names()).toEqual([])
    expect(notices).toEqual([{ type: 'error', message: 'Failed to save quote: disk I/O error' }])
    expect(value(wrapper, 'customerCity')).toBe('Ostrava')

    db.failSave = null
    bridge.set('bridge:dialog.save', null)
    await wrapper.find('[data-download]').trigger('click')
    await flushPromises()
    expect(bridge.names()).toEqual(['bridge:dialog.save'])
    expect(notices).toHaveLength(1)
  })

  test('opening another quote while one is shown starts afresh with it once unsaved input is discarded', async () => {
    db.quotes.set(5, storedQuote())
    db.quotes.set(7, storedQuote({ id: 7, quote_number: 'A-2024-0009', customer_name: 'Petr Novák', status: 'rejected', items: [] }))
    const { wrapper, router } = await mountAt('/quotes/5')
    await fill(wrapper, 'customerName', 'edited')
    const left = router.push('/quotes/7')
    await flushPromises()
    ;(document.body.querySelector('[data-dialog-confirm]') as HTMLButtonElement).click()
    await left
    await flushPromises()
    expect(value(wrapper, 'quoteNumber')).toBe('A-2024-0009')
    expect(value(wrapper, 'customerName')).toBe('Petr Novák')
    expect(wrapper.find('[data-status-badge]').text()).toBe('Rejected')
    await router.push('/quotes/new')
    await flushPromises()
    expect(value(wrapper, 'quoteNumber')).toBe('A-2024-0005')
    expect(wrapper.find('[data-status-badge]').exists()).toBe(false)
  })
})

test('below 1024 px the header keeps Back and Send Quote and moves the rest into the menu', async () => {
  vi.stubGlobal('matchMedia', (query: string) => ({ matches: query.includes('1023.98'), addEventListener() {}, removeEventListener() {} }))
  try {
    db.quotes.set(5, storedQuote({ status: 'accepted' }))
    const { wrapper, path } = await mountAt('/quotes/5')
    expect(wrapper.find('[data-preview]').exists()).toBe(false)
    expect(wrapper.find('[data-send]').exists()).toBe(true)
    await wrapper.find('[aria-haspopup="menu"]').trigger('click')
    const entries = wrapper.findAll('[role="menuitem"]')
    expect(entries.map((e) => e.text())).toEqual(['Preview PDF', 'Download PDF', 'Save Draft', 'Convert to Invoice'])
    await entries[2].trigger('click')
    await flushPromises()
    expect(calls('updateQuote')).toHaveLength(1)
    expect(path()).toBe('/quotes')
  } finally {
    vi.unstubAllGlobals()
  }
})

test('a quote whose quote number or item notes hold characters its font lacks names them and is not drawn', async () => {
  const { wrapper } = await mountAt('/quotes/new')
  await fill(wrapper, 'quoteNumber', 'A-2024-٣')
  await addItem(wrapper, { description: 'Design', unitPrice: '100' })
  await wrapper.find('[data-toggle-notes]').trigger('click')
  await wrapper.find('[data-item] textarea').setValue('Ηλεκτρονικά 電子')
  expect(wrapper.findAll('[data-unprintable-field]').map((f) => f.text())).toEqual([
    'Quote Number: ٣',
    'Item 1 (Item Notes): 電 子',
  ])
  await wrapper.find('[data-preview]').trigger('click')
  await wrapper.find('[data-download]').trigger('click')
  await flushPromises()
  expect(pdf.builds).toEqual([])
  expect(notices.map((n) => n.type)).toEqual(['error', 'error'])
  await fill(wrapper, 'quoteNumber', 'A-2024-3')
  await wrapper.find('[data-item] textarea').setValue('Ηλεκτρονικά')
  expect(wrapper.find('[data-unprintable]').exists()).toBe(false)
  await wrapper.find('[data-preview]').trigger('click')
  await flushPromises()
  expect(pdf.builds).toHaveLength(1)
})
