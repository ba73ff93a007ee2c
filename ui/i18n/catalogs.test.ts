import { describe, expect, it } from 'vitest'
import en from './en'
import de from './de'
import { countText, createAppI18n, DOCUMENT_TEXT_KEYS, rawMessage } from './index'

type Tree = { [key: string]: string | Tree }

function flatten(tree: Tree, prefix = ''): [string, string][] {
  return Object.entries(tree).flatMap(([k, v]) =>
    typeof v === 'string' ? [[prefix + k, v] as [string, string]] : flatten(v, `${prefix}${k}.`),
  )
}

const enPairs = flatten(en as Tree)
const dePairs = flatten(de as Tree)

describe('message catalogs', () => {
  it('hold the same keys in the same order in both languages', () => {
    expect(dePairs.map(([k]) => k)).toEqual(enPairs.map(([k]) => k))
    expect(Object.keys(de)).toEqual(Object.keys(en))
  })

  it.each([
    ['common', 37],
    ['common.unsaved', 4],
    ['common.number', 3],
    ['auth', 20],
    ['setup', 18],
    ['nav', 12],
    ['dashboard', 25],
    ['home', 6],
    ['customer', 22],
    ['product', 15],
    ['appointment', 15],
    ['units', 4],
    ['invoice', 92],
    ['invoice.checks', 8],
    ['invoice.failures', 4],
    ['quote', 50],
    ['quote.failures', 5],
    ['settings', 84],
    ['settings.security', 30],
    ['settings.bank', 9],
    ['search', 5],
    ['search.type', 3],
    ['onboarding', 37],
    ['sync', 53],
    ['sync.status', 7],
  ])('section %s holds %i keys', (section, count) => {
    expect(enPairs.filter(([k]) => k.startsWith(section + '.')).length).toBe(count)
  })

  it('lists the sections in catalog order', () => {
    expect(Object.keys(en)).toEqual([
      'common', 'auth', 'setup', 'nav', 'dashboard', 'home', 'customer', 'product', 'appointment',
      'units', 'invoice', 'quote', 'settings', 'search', 'onboarding', 'sync',
    ])
  })

  // Every text renders to itself with its parameters filled: nothing is eaten by the message
  // syntax ("@", "|", braces of the document texts, apostrophes, "%").
  it.each([
    ['en', enPairs],
    ['de', dePairs],
  ] as const)('renders every %s message as written', (locale, pairs) => {
    const { t } = createAppI18n(locale).global
    const documentKeys = DOCUMENT_TEXT_KEYS as readonly string[]
    for (const [key, text] of pairs) {
      const params: Record<string, string> = {}
      let expected = text
      if (!documentKeys.includes(key)) {
        for (const [, name] of text.matchAll(/\{(\w+)\}/g)) params[name] = `<${name}>`
        expected = text.replace(/\{(\w+)\}/g, (_, name) => `<${name}>`)
      }
      expect(t(key, params), key).toBe(expected)
      expect(rawMessage(key, locale), key).toBe(text)
    }
  })

  it.each([
    ['en', 'invoice.default_footer', ['{due_date}', '{contact_person}']],
    ['de', 'invoice.default_footer', ['bis zum {due_date} fällig.', '{contact_person}']],
    ['en', 'quote.default_footer', ['valid until {valid_until}.', '{contact_person}']],
    ['de', 'quote.default_footer', ['bis zum {valid_until}.', '\n\nMit freundlichen Grüßen\n']],
  ] as const)('keeps the document placeholders of %s %s', (locale, key, parts) => {
    const { t } = createAppI18n(locale).global
    for (const part of parts) {
      expect(t(key)).toContain(part)
      expect(rawMessage(key, locale)).toContain(part)
    }
  })

  it('shows a missing parameter as the empty text', () => {
    const { t } = createAppI18n('en').global
    expect(t('customer.has_documents')).toBe('Cannot delete customer. They have .')
    expect(t('customer.has_documents', { documents: '2 invoices' })).toBe('Cannot delete customer. They have 2 invoices.')
  })

  it.each([
    ['en', 'Lock', 'Customers'],
    ['de', 'Sperren', 'Kunden'],
    ['fr', 'Lock', 'Customers'],
  ])('with locale %s shows the right texts', (locale, lock, customers) => {
    const { t } = createAppI18n(locale).global
    expect(t('nav.logout')).toBe(lock)
    expect(t('nav.customers')).toBe(customers)
    expect(t('nav.no_such_key')).toBe('nav.no_such_key')
  })

  it('reads the stored locale when none is given', () => {
    localStorage.setItem('locale', 'de')
    expect(createAppI18n().global.t('common.cancel')).toBe('Abbrechen')
    localStorage.removeItem('locale')
    expect(createAppI18n().global.t('common.cancel')).toBe('Cancel')
  })

  it('switches language at run time without a new instance', () => {
    const i18n = createAppI18n('en')
    expect(i18n.global.t('common.save')).toBe('Save')
    i18n.global.locale.value = 'de'
    expect(i18n.global.t('common.save')).toBe('Speichern')
  })

  it.each([
    ['en', 'invoice.count', [0, 1, 2], ['0 invoices', '1 invoice', '2 invoices']],
    ['de', 'invoice.count', [0, 1, 2], ['0 Rechnungen', '1 Rechnung', '2 Rechnungen']],
    ['en', 'quote.count', [1, 3], ['1 quote', '3 quotes']],
    ['de', 'quote.count', [1, 3], ['1 Angebot', '3 Angebote']],
  ] as const)('counts in %s with %s', (locale, base, counts, texts) => {
    const { t } = createAppI18n(locale).global
    expect(counts.map((n) => countText(t, base, n, locale))).toEqual(texts)
  })

  it('falls back to English and then to the key for raw texts', () => {
    expect(rawMessage('quote.default_header', 'fr')).toBe(en.quote.default_header)
    expect(rawMessage('quote.nothing', 'de')).toBe('quote.nothing')
  })
})
