import { currentLocale } from '@/i18n'

/** The number-formatting locale for an interface language: German or, for anything else, US English. */
export function toIntlLocale(uiLocale?: string): string {
  return (uiLocale ?? currentLocale()) === 'de' ? 'de-DE' : 'en-US'
}

const formatters = new Map<string, Intl.NumberFormat>()

/** An amount in the given currency (ISO 4217 code) with the language's conventions and the
 *  currency's narrow symbol. An invalid code throws, as the number formatter does. */
export function formatCurrency(amount: number, currency = 'EUR', uiLocale?: string): string {
  const locale = toIntlLocale(uiLocale)
  const key = `${locale}|${currency}`
  let formatter = formatters.get(key)
  if (!formatter) {
    formatter = new Intl.NumberFormat(locale, { style: 'currency', currency, currencyDisplay: 'narrowSymbol' })
    formatters.set(key, formatter)
  }
  return formatter.format(amount)
}

/** A percentage (33.333 for a third) with one decimal, in the language's form: 33.3% or 33,3 %. */
export function formatPercent(percent: number, uiLocale?: string): string {
  return new Intl.NumberFormat(toIntlLocale(uiLocale), {
    style: 'percent',
    minimumFractionDigits: 1,
    maximumFractionDigits: 1,
  }).format(percent / 100)
}
