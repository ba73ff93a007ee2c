import { describe, expect, it } from 'vitest'
import { i18n } from '@/i18n'
import { formatCurrency, toIntlLocale } from './formatCurrency'

const nbsp = (s: string) => s.replace(/[\u00a0\u202f]/g, ' ')

describe('currency formatting', () => {
  it.each([
    [1234.5, undefined, 'en', '€1,234.50'],
    [1234.5, undefined, 'de', '1.234,50 €'],
    [1234.5, 'USD', 'en', '$1,234.50'],
    [1234.5, 'USD', 'de', '1.234,50 $'],
    [1234.5, 'GBP', 'en', '£1,234.50'],
    [1234.5, 'CHF', 'de', '1.234,50 CHF'],
    [-0.5, 'EUR', 'en', '-€0.50'],
    [1234.5, 'EUR', 'fr', '€1,234.50'],
  ])('%d %s in %s', (amount, currency, locale, expected) => {
    expect(nbsp(formatCurrency(amount, currency, locale))).toBe(expected)
  })

  it.each([
    ['en', 'en-US'],
    ['de', 'de-DE'],
    ['fr', 'en-US'],
    ['', 'en-US'],
  ])('toIntlLocale(%s) is %s', (ui, tag) => {
    expect(toIntlLocale(ui)).toBe(tag)
  })

  it('follows the interface language when none is given', () => {
    const before = i18n.global.locale.value
    i18n.global.locale.value = 'de'
    expect(toIntlLocale()).toBe('de-DE')
    expect(nbsp(formatCurrency(2))).toBe('2,00 €')
    i18n.global.locale.value = 'en'
    expect(nbsp(formatCurrency(2))).toBe('€2.00')
    i18n.global.locale.value = before
  })

  it('refuses a currency text that is no ISO code', () => {
    expect(() => formatCurrency(1, 'EURO')).toThrow()
  })
})
