import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import type { NotificationMessage } from '@/components/useNotification'
import type { FakeCore } from '@/test/fakeCore'
import { flushPromises, freshCore, mountView } from '@/test/mountView'

const db = vi.hoisted(() => ({
  company: new Map<number, Record<string, unknown>>(),
  saves: [] as Record<string, unknown>[],
  resets: [] as number[],
  failLoad: null as string | null,
  failSave: null as string | null,
  failReset: null as string | null,
  holdSave: null as Promise<void> | null,
  holdLoad: null as Promise<void> | null,
}))
vi.mock('@/data', () => ({
  getUser: vi.fn(),
  listUsers: vi.fn(),
  createUser: vi.fn(),
  getCompanyInfo: vi.fn(async (id: number) => {
    if (db.holdLoad) await db.holdLoad
    if (db.failLoad) throw db.failLoad
    return db.company.get(id) ?? null
  }),
  saveCompanyInfo: vi.fn(async (info: Record<string, unknown>) => {
    db.saves.push(info)
    if (db.holdSave) await db.holdSave
    if (db.failSave) throw db.failSave
  }),
  resetOnboarding: vi.fn(async (id: number) => {
    if (db.failReset) throw db.failReset
    db.resets.push(id)
  }),
}))
vi.setConfig({ testTimeout: 30_000 })

const STORED = {
  id: 4,
  user_id: 1,
  company_name: 'Anna Design',
  contact_person: 'Anna Berg',
  address: 'Ring 1',
  postal_code: '1010',
  city: 'Wien',
  country: 'Austria',
  vat_number: 'ATU123',
  tax_number: '12/345',
  tax_percentage: 20,
  default_currency: 'CHF',
  bank_name: 'Erste',
  iban: 'AT61 1904 3002 3457 3201',
  bic: 'GIBAATWW',
  logo: 'data:image/png;base64,iVBORw0KGgo=',
  default_invoice_header: 'Dear {customer_name},',
  default_invoice_footer: 'Pay by {due_date}',
  default_quote_header: 'Our offer {quote_number}',
  default_quote_footer: 'Valid until {valid_until}',
}
// The eighteen fields a save passes, as the screen holds the stored record.
const STORED_INPUT = (({ id: _id, ...rest }) => rest)(STORED)

const TEXT_INPUTS = ['companyName', 'contactPerson', 'address', 'postalCode', 'city', 'country', 'vatNumber', 'taxNumber', 'bankName', 'iban', 'bic']

let core: FakeCore
let shown: NotificationMessage[]
let errors: unknown[][]

async function open({ user = { id: 1, name: 'Anna' } as { id: number; name: string } | null, locale = 'en' } = {}) {
  core = await freshCore({ settings: { enabled_auth_modes: ['password'], vault_initialized: true } })
  core.putVault('vault-password.hold', 'secret1', 'secret1')
  core.state.key = 'pw:secret1'
  core.set('bridge:app.version', '0.1.5')
  core.set('bridge:window.set_background_color', null)
  const { useAuth } = await import('@/vault/useAuth')
  if (user) {
    useAuth().currentUser.value = user
    localStorage.setItem('user', JSON.stringify(user))
    localStorage.setItem('isAuthenticated', 'true')
  }
  const { notificationBus } = await import('@/components/useNotification')
  shown = []
  notificationBus.on('notify', (m) => shown.push(m))
  return mountView(() => import('./SettingsView.vue'), '/', locale)
}

const value = (w: VueWrapper, name: string) => (w.find(`[name="${name}"]`).element as HTMLInputElement).value
const saveButton = (w: VueWrapper) => w.find('[data-test="save-settings"]')
async function save(w: VueWrapper) {
  await saveButton(w).trigger('click')
  await flushPromises()
}

// A reader that ends on promise turns instead of the DOM's timers; the result still comes
// later than the change event, as in the browser.
class PromptReader {
  result: string | null = null
  error: unknown = null
  onload: (() => void) | null = null
  onerror: (() => void) | null = null
  readAsDataURL(blob: Blob) {
    void blob.arrayBuffer().then((buffer) => {
      this.result = `data:${blob.type};base64,${Buffer.from(buffer).toString('base64')}`
      this.onload?.()
    })
  }
}

async function chooseLogo(w: VueWrapper, file: File | null) {
  const input = w.find('[data-test="logo-input"]').element as HTMLInputElement
  Object.defineProperty(input, 'files', { value: file ? [file] : [], configurable: true })
  input.dispatchEvent(new Event('change'))
  await flushPromises()
}
const fileOf = (bytes: number, type: string, name = 'logo') => new File([new Uint8Array(bytes)], name, { type })

beforeEach(() => {
  db.company = new Map()
  db.saves = []
  db.resets = []
  db.failLoad = db.failSave = db.failReset = null
  db.holdSave = db.holdLoad = null
  localStorage.clear()
  vi.stubGlobal('FileReader', PromptReader)
  errors = []
  vi.spyOn(console, 'error').mockImplementation((...args) => void errors.push(args))
})
afterEach(() => {
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
  document.documentElement.removeAttribute('data-theme')
})

describe('SettingsView loading and saving', () => {
  it('fills every field from the stored record and saves it back unchanged', async () => {
    db.company.set(1, STORED)
    const { wrapper } = await open()
    expect(TEXT_INPUTS.map((n) => value(wrapper, n))).toEqual([
      'Anna Design', 'Anna Berg', 'Ring 1', '1010', 'Wien', 'Austria', 'ATU123', '12/345', 'Erste', 'AT61 1904 3002 3457 3201', 'GIBAATWW',
    ])
    expect(value(wrapper, 'taxPercentage')).toBe('20')
    expect(value(wrapper, 'defaultCurrency')).toBe('CHF')
    expect(value(wrapper, 'defaultInvoiceHeader')).toBe('Dear {customer_name},')
    expect(value(wrapper, 'defaultQuoteFooter')).toBe('Valid until {valid_until}')
    expect(wrapper.find('[data-test="logo-preview"] img').attributes('src')).toBe(STORED.logo)

    await save(wrapper)
    expect(db.saves).toEqual([STORED_INPUT])
    expect(shown).toEqual([{ type: 'success', message: 'Settings saved' }])
  })

  it.each([
    ['a user without a record', null],
    ['a record of NULLs', { id: 2, user_id: 1, tax_percentage: null, default_currency: null }],
  ])('with %s every field starts empty and a save passes them as absent with EUR', async (_, row) => {
    if (row) db.company.set(1, row)
    const { wrapper } = await open()
    for (const name of [...TEXT_INPUTS, 'taxPercentage', 'defaultInvoiceHeader']) expect(value(wrapper, name)).toBe('')
    expect(value(wrapper, 'defaultCurrency')).toBe('EUR')
    expect(wrapper.find('[data-test="logo-preview"] img').exists()).toBe(false)
    await save(wrapper)
    expect(db.saves).toHaveLength(1)
    expect(Object.entries(db.saves[0]).filter(([, v]) => v !== undefined)).toEqual([
      ['user_id', 1],
      ['default_currency', 'EUR'],
    ])
  })

  it.each([
    ['19.5', 19.5],
    ['0', 0],
    ['', undefined],
  ])('a typed tax percentage %j is passed as %j, and edits, currency and templates go with it', async (typed, passed) => {
    db.company.set(1, STORED)
    const { wrapper } = await open()
    await wrapper.find('[name="taxPercentage"]').setValue(typed)
    await wrapper.find('[name="city"]').setValue('')
    await wrapper.find('[name="iban"]').setValue('de89 3704')
    await wrapper.find('[name="defaultCurrency"]').setValue('USD')
    await wrapper.find('[name="defaultInvoiceFooter"]').setValue('Thanks, {contact_person}')
    await save(wrapper)
    expect(db.saves[0]).toEqual({
      ...STORED_INPUT,
      tax_percentage: passed,
      city: undefined,
      iban: 'de89 3704',
      default_currency: 'USD',
      default_invoice_footer: 'Thanks, {contact_person}',
    })
  })

  it.each([
    ['de', '16,5', 16.5],
    ['de', '19', 19],
    ['en', '16.5', 16.5],
  ])('in %s a tax percentage typed as %j is saved as %j', async (locale, typed, passed) => {
    db.company.set(1, STORED)
    const { wrapper } = await open({ locale })
    await wrapper.find('[name="taxPercentage"]').setValue(typed)
    await save(wrapper)
    expect(db.saves[0]?.tax_percentage).toBe(passed)
  })

  it.each([
    ['de', '16%', 'Keine Zahl. Beispiel: 1.234,56'],
    ['en', '1.6.5', 'Not a number. Example: 1,234.56'],
    ['en', '119', 'Allowed: 0 to 100'],
  ])('in %s a tax percentage of %j is not saved: the field says %j and keeps the text', async (locale, typed, message) => {
    db.company.set(1, STORED)
    const { wrapper } = await open({ locale })
    expect(value(wrapper, 'taxPercentage')).toBe('20')
    await wrapper.find('[name="taxPercentage"]').setValue(typed)
    await save(wrapper)
    expect(db.saves).toEqual([])
    expect(shown).toEqual([])
    expect(wrapper.find('[data-card="tax"]').text()).toContain(message)
    expect(document.activeElement).toBe(wrapper.find('[name="taxPercentage"]').element)
    expect(value(wrapper, 'taxPercentage')).toBe(typed)
  })

  it('a logo picked and a field typed while the record loads are kept; the other fields come from the record', async () => {
    db.company.set(1, STORED)
    let release!: () => void
    db.holdLoad = new Promise((ok) => (release = ok))
    const { wrapper } = await open()
    expect(wrapper.find('[data-view="SettingsView"]').attributes('data-loaded')).toBe('false')
    await wrapper.find('[name="city"]').setValue('Graz')
    await chooseLogo(wrapper, fileOf(4, 'image/jpeg'))
    release()
    await flushPromises()
    expect(wrapper.find('[data-view="SettingsView"]').attributes('data-loaded')).toBe('true')
    expect(value(wrapper, 'city')).toBe('Graz')
    expect(value(wrapper, 'companyName')).toBe('Anna Design')
    expect(wrapper.find('[data-test="logo-preview"] img').attributes('src')).toMatch(/^data:image\/jpeg;base64,/)
    await save(wrapper)
    expect(db.saves[0]).toMatchObject({ city: 'Graz', company_name: 'Anna Design', logo: expect.stringMatching(/^data:image\/jpeg/) })
  })

  it('disables Save while it runs; a failed save is logged, shows the reason and keeps the edits', async () => {
    const { wrapper } = await open()
    let release!: () => void
    db.holdSave = new Promise((ok) => (release = ok))
    db.failSave = 'database is locked'
    await wrapper.find('[name="companyName"]').setValue('Neu GmbH')
    await save(wrapper)
    expect(saveButton(wrapper).attributes('disabled')).toBeDefined()
    await save(wrapper)
    expect(db.saves).toHaveLength(1)
    release()
    await flushPromises()
    expect(saveButton(wrapper).attributes('disabled')).toBeUndefined()
    expect(errors).toEqual([['Failed to save settings:', 'database is locked']])
    expect(shown).toEqual([{ type: 'error', message: 'Failed to save settings: database is locked' }])
    expect(value(wrapper, 'companyName')).toBe('Neu GmbH')
  })

  it('after a failed load Save stays off, so the blank fields cannot overwrite the stored record', async () => {
    db.company.set(1, STORED)
    db.failLoad = 'no such table: company_info'
    const { wrapper } = await open()
    expect(errors).toEqual([['Failed to load settings:', 'no such table: company_info']])
    expect(value(wrapper, 'companyName')).toBe('')
    expect(saveButton(wrapper).attributes('disabled')).toBeDefined()
    await save(wrapper)
    expect(db.saves).toEqual([])
  })

  it('without a signed-in user nothing is read or written', async () => {
    db.company.set(1, STORED)
    const { wrapper } = await open({ user: null })
    expect(value(wrapper, 'companyName')).toBe('')
    await save(wrapper)
    expect(db.saves).toEqual([])
  })
})

describe('SettingsView logo', () => {
  const MB2 = 2 * 1024 * 1024
  it.each([
    ['a PNG of exactly 2 MB', fileOf(MB2, 'image/png'), 'data:image/png;base64,', null],
    ['a PNG one byte larger', fileOf(MB2 + 1, 'image/png'), null, 'Maximum file size is 2MB'],
    ['a GIF', fileOf(10, 'image/gif'), null, 'Please upload a PNG, JPG or SVG file'],
    ['a GIF larger than 2 MB', fileOf(MB2 + 1, 'image/gif'), null, 'Maximum file size is 2MB'],
    ['a JPEG', fileOf(10, 'image/jpeg'), 'data:image/jpeg;base64,', null],
    ['an SVG', new File(['<svg xmlns="http://www.w3.org/2000/svg"/>'], 'l.svg', { type: 'image/svg+xml' }), 'data:image/svg+xml;base64,', null],
  ])('%s', async (_, file, prefix, refusal) => {
    db.company.set(1, STORED)
    const { wrapper } = await open()
    await chooseLogo(wrapper, file)
    const src = wrapper.find('[data-test="logo-preview"] img').attributes('src')!
    if (prefix) {
      expect(src.startsWith(prefix)).toBe(true)
      expect(shown).toEqual([])
    } else {
      expect(src).toBe(STORED.logo)
      expect(shown).toEqual([{ type: 'error', message: refusal }])
    }
    expect(db.saves).toEqual([])
    await save(wrapper)
    expect(db.saves[0].logo).toBe(src)
  })

  it('an SVG logo is stored as its own data URL', async () => {
    const { wrapper } = await open()
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>'
    await chooseLogo(wrapper, new File([svg], 'l.svg', { type: 'image/svg+xml' }))
    await save(wrapper)
    expect(db.saves[0].logo).toBe(`data:image/svg+xml;base64,${btoa(svg)}`)
  })

  it('Remove Logo empties only the screen until Save; the same file can then be chosen again', async () => {
    db.company.set(1, STORED)
    const { wrapper } = await open()
    await wrapper.find('[data-test="remove-logo"]').trigger('click')
    expect(wrapper.find('[data-test="logo-preview"] img').exists()).toBe(false)
    expect(wrapper.find('[data-test="remove-logo"]').exists()).toBe(false)
    expect((wrapper.find('[data-test="logo-input"]').element as HTMLInputElement).value).toBe('')
    expect(db.saves).toEqual([])
    await save(wrapper)
    expect(db.saves[0].logo).toBeUndefined()
    expect(db.saves[0].company_name).toBe('Anna Design')
  })

  it('choosing no file changes nothing', async () => {
    db.company.set(1, STORED)
    const { wrapper } = await open()
    await chooseLogo(wrapper, null)
    expect(wrapper.find('[data-test="logo-preview"] img').attributes('src')).toBe(STORED.logo)
    expect(shown).toEqual([])
  })
})

describe('SettingsView appearance, onboarding and version', () => {
  it('a theme click applies and stores the theme at once, without saving', async () => {
    const { wrapper } = await open()
    const filled = () => wrapper.findAll('[data-theme-choice]').filter((b) => b.attributes('data-variant') === 'filled').map((b) => b.text())
    expect(wrapper.findAll('[data-theme-choice]').map((b) => b.text())).toEqual(['System', 'Light Mode', 'Dark Mode'])
    expect(filled()).toEqual(['System'])
    await wrapper.find('[data-theme-choice="dark"]').trigger('click')
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    expect(localStorage.getItem('theme-preference')).toBe('dark')
    expect(filled()).toEqual(['Dark Mode'])
    expect(db.saves).toEqual([])
  })

  it('Deutsch switches every text at once and is stored; the language buttons keep their names', async () => {
    const { wrapper } = await open()
    expect(wrapper.find('h1').text()).toBe('Settings')
    await wrapper.find('[data-locale-choice="de"]').trigger('click')
    const { rawMessage } = await import('@/i18n')
    expect(wrapper.find('h1').text()).toBe(rawMessage('settings.title', 'de'))
    expect(wrapper.find('[data-test="save-settings"]').text()).toBe(rawMessage('settings.save_settings', 'de'))
    expect(localStorage.getItem('locale')).toBe('de')
    expect(wrapper.findAll('[data-locale-choice]').map((b) => [b.text(), b.attributes('data-variant')])).toEqual([
      ['English', 'outlined'],
      ['Deutsch', 'filled'],
    ])
    expect(wrapper.find('[name="defaultQuoteHeader"]').attributes('placeholder')).toBe(rawMessage('quote.default_header', 'de'))
  })

  it('the template fields show the built-in texts with their placeholders as placeholders', async () => {
    const { wrapper } = await open()
    const { rawMessage } = await import('@/i18n')
    for (const [name, key] of [
      ['defaultInvoiceHeader', 'invoice.default_header'],
      ['defaultInvoiceFooter', 'invoice.default_footer'],
      ['defaultQuoteHeader', 'quote.default_header'],
      ['defaultQuoteFooter', 'quote.default_footer'],
    ]) {
      expect(wrapper.find(`[name="${name}"]`).attributes('placeholder')).toBe(rawMessage(key, 'en'))
    }
    expect(rawMessage('invoice.default_footer', 'en')).toMatch(/\{\w+\}/)
    expect(wrapper.find('[data-test="placeholders"]').attributes('open')).toBeUndefined()
    expect(wrapper.findAll('[data-test="placeholders"] span').map((p) => p.text())).toEqual([
      '{due_date}', '{delivery_date}', '{invoice_date}', '{invoice_number}', '{valid_until}', '{quote_date}', '{quote_number}',
      '{customer_name}', '{customer_company}', '{contact_person}', '{company_name}', '{total_amount}', '{net_amount}',
    ])
  })

  it('Redo Onboarding resets the flag, locks the vault, signs out and opens onboarding', async () => {
    const { wrapper, path, auth, router } = await open()
    await wrapper.find('[data-test="redo-onboarding"]').trigger('click')
    await flushPromises()
    expect(db.resets).toEqual([1])
    expect(core.state.key).toBeNull()
    expect(auth.currentUser.value).toBeNull()
    expect([localStorage.getItem('user'), localStorage.getItem('isAuthenticated')]).toEqual([null, null])
    expect(path()).toBe('/onboarding')
    expect(router.currentRoute.value.query).toEqual({ user: '1' })
  })

  it('a failed reset is logged and leaves the user signed in on the screen', async () => {
    db.failReset = 'database is locked'
    const { wrapper, path, auth } = await open()
    await wrapper.find('[data-test="redo-onboarding"]').trigger('click')
    await flushPromises()
    expect(errors).toEqual([['Failed to reset onboarding:', 'database is locked']])
    expect(core.state.key).toBe('pw:secret1')
    expect(auth.currentUser.value).toEqual({ id: 1, name: 'Anna' })
    expect(path()).toBe('/')
  })

  it('shows the version line, and none without a message when the call fails', async () => {
    const { wrapper } = await open()
    expect(wrapper.find('[data-test="version"]').text()).toBe('Velmora Invoice v0.1.5')
    wrapper.unmount()
    document.body.innerHTML = ''

    core = await freshCore()
    core.set('bridge:app.version', () => {
      throw 'no version'
    })
    const { useAuth } = await import('@/vault/useAuth')
    useAuth().currentUser.value = { id: 1, name: 'Anna' }
    const second = await mountView(() => import('./SettingsView.vue'), '/')
    expect(second.wrapper.find('[data-test="version"]').exists()).toBe(false)
    expect(errors.filter(([m]) => m !== 'Failed to load auth settings:' && m !== 'Failed to check biometry status:')).toEqual([])
  })
})

describe('SettingsView bank account', () => {
  const problem = (w: VueWrapper, field: string) => w.find(`[data-bank-problem="${field}"]`)
  async function type(w: VueWrapper, name: string, text: string, { leave = true } = {}) {
    const input = w.find(`[name="${name}"]`)
    await input.trigger('focusin')
    await input.setValue(text)
    if (leave) await input.trigger('focusout')
  }

  it.each([
    ['en', 'DE00 1234 5678 0000 0000 00', 'The check digits do not match: a character is mistyped, or two are swapped.'],
    ['de', 'DE89 3704 0044 0532 0130 0', 'Diese IBAN hat 21 Zeichen; IBANs des Landes Deutschland haben 22.'],
    ['en', 'XX89 3704 0044 0532 0130 00', '“XX” is not the code of a country that uses IBANs.'],
  ])('in %s a wrong IBAN is named once the field is left; the field and the save keep it as typed', async (locale, iban, text) => {
    db.company.set(1, { ...STORED, iban: null })
    const { wrapper } = await open({ locale })
    await type(wrapper, 'iban', iban, { leave: false })
    expect(problem(wrapper, 'iban').exists()).toBe(false)
    await wrapper.find('[name="iban"]').trigger('focusout')
    expect(problem(wrapper, 'iban').text()).toBe(text)
    expect(value(wrapper, 'iban')).toBe(iban)
    await save(wrapper)
    expect(db.saves[0].iban).toBe(iban)
  })

  it('a stored IBAN that fails is named at once, and the message goes as the mistake is mended', async () => {
    db.company.set(1, { ...STORED, iban: 'AT61 1904 3002 3457 3202' })
    const { wrapper } = await open()
    expect(problem(wrapper, 'iban').text()).toMatch(/check digits/)
    await type(wrapper, 'iban', 'AT61 1904 3002 3457 320', { leave: false })
    expect(problem(wrapper, 'iban').text()).toMatch(/has 19 characters/)
    await type(wrapper, 'iban', 'at61 1904 3002 3457 3201', { leave: false })
    expect(problem(wrapper, 'iban').exists()).toBe(false)
  })

  it.each([
    ['en', 'GIBAATW', 'A BIC has 8 or 11 characters; this one has 7.'],
    ['de', 'GIBA1TWW', 'Eine BIC hat 4 Buchstaben oder Ziffern für die Bank, 2 Buchstaben für das Land, 2 Buchstaben oder Ziffern für den Ort und, in der langen Form, 3 für die Filiale.'],
  ])('in %s a wrong BIC is named', async (locale, bic, text) => {
    db.company.set(1, STORED)
    const { wrapper } = await open({ locale })
    await type(wrapper, 'bic', bic)
    expect(problem(wrapper, 'bic').text()).toBe(text)
    expect(problem(wrapper, 'iban').exists()).toBe(false)
  })

  it.each(['AT61 1904 3002 3457 3201', 'at611904300234573201', ''])('%j says nothing', async (iban) => {
    db.company.set(1, STORED)
    const { wrapper } = await open()
    await type(wrapper, 'iban', iban)
    await type(wrapper, 'bic', 'giba at ww')
    expect(problem(wrapper, 'iban').exists()).toBe(false)
    expect(problem(wrapper, 'bic').exists()).toBe(false)
  })
})
