// Numbers as people type them in the interface's language, whatever the engine's own locale:
// German "1.234,56", English "1,234.56". A text is read by the language's rules first; a plain
// number in the other language's form ("12.34" in German, "12,34" in English) is read as meant
// when its separator cannot be a thousands separator. Anything else is refused, never guessed:
// "1,234.56" in German could be either, "1.2.3" is neither.
import { NumberFormatter, NumberParser } from '@internationalized/number'
import { toIntlLocale } from './formatCurrency'

export type NumberReading =
  | { kind: 'number'; value: number }
  | { kind: 'empty' }
  | { kind: 'unreadable' }
  /** More digits than a stored number keeps exactly. */
  | { kind: 'too_long' }

/** Significant digits a stored number holds exactly: a longer text would be stored as another. */
export const MAX_DIGITS = 15
/** The longest text a number field takes. */
export const MAX_NUMBER_TEXT = 40

interface Symbols {
  decimal: string
  group: string
}

const symbolsOf = new Map<string, Symbols>()
function symbols(locale: string): Symbols {
  let found = symbolsOf.get(locale)
  if (!found) {
    const parts = new Intl.NumberFormat(locale).formatToParts(12345.6)
    found = {
      decimal: parts.find((p) => p.type === 'decimal')?.value ?? '.',
      group: parts.find((p) => p.type === 'group')?.value ?? ',',
    }
    symbolsOf.set(locale, found)
  }
  return found
}

const parsers = new Map<string, NumberParser>()
function parser(locale: string): NumberParser {
  let found = parsers.get(locale)
  if (!found) {
    found = new NumberParser(locale, { maximumFractionDigits: 20 })
    parsers.set(locale, found)
  }
  return found
}

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

/** The body of a number in the language's own form: digits, optionally grouped in threes (the
 *  first group without a leading zero), then optionally the decimal separator and digits. */
function ownForm(s: Symbols): RegExp {
  const g = escape(s.group)
  const d = escape(s.decimal)
  return new RegExp(`^(?:[1-9]\\d{0,2}(?:${g}\\d{3})+|\\d*)(?:${d}\\d*)?$`)
}

/** A plain number whose one separator is the other language's decimal sign. */
function otherForm(s: Symbols): RegExp {
  return new RegExp(`^\\d*${escape(s.group)}\\d*$`)
}

/** Reads a typed text by the rules of the interface language (`uiLocale` "de" or "en"). */
export function readLocalNumber(text: string, uiLocale: string): NumberReading {
  const typed = text.trim()
  if (typed === '') return { kind: 'empty' }
  if (typed.length > MAX_NUMBER_TEXT) return { kind: 'unreadable' }
  const locale = toIntlLocale(uiLocale)
  const s = symbols(locale)
  // The ASCII hyphen and the typographic minus both make a number negative.
  const negative = /^[-\u2212]/.test(typed)
  const body = negative ? typed.slice(1).trimStart() : typed
  if (!/\d/.test(body)) return { kind: 'unreadable' }
  let own: string
  if (ownForm(s).test(body)) own = body
  else if (otherForm(s).test(body)) own = body.replace(s.group, s.decimal)
  else return { kind: 'unreadable' }
  const digits = own.replace(/\D/g, '').replace(/^0+/, '').replace(/0+$/, '')
  if (digits.length > MAX_DIGITS) return { kind: 'too_long' }
  const value = parser(locale).parse(own)
  if (!Number.isFinite(value)) return { kind: 'unreadable' }
  // -0 is stored as 0.
  return { kind: 'number', value: negative && value !== 0 ? -value : value }
}

const formatters = new Map<string, NumberFormatter>()

/** The number in the language's form, with every digit it holds (at least `minimumFractionDigits`
 *  decimals): what the field shows is exactly what is stored. */
export function formatLocalNumber(value: number, uiLocale: string, minimumFractionDigits = 0): string {
  const locale = toIntlLocale(uiLocale)
  const key = `${locale}|${minimumFractionDigits}`
  let formatter = formatters.get(key)
  if (!formatter) {
    formatter = new NumberFormatter(locale, { minimumFractionDigits, maximumFractionDigits: 20 })
    formatters.set(key, formatter)
  }
  return formatter.format(value)
}

/** What keeps a field's value from being stored: unreadable text (NaN) or a value outside the
 *  field's range; null when it may be stored. */
export type NumberProblem = 'unreadable' | 'too_long' | 'below' | 'above'

export interface NumberLimits {
  min?: number
  max?: number
}

export function numberProblem(value: number | null | undefined, limits: NumberLimits = {}): NumberProblem | null {
  if (value === null || value === undefined) return null
  if (!Number.isFinite(value)) return 'unreadable'
  if (limits.min !== undefined && value < limits.min) return 'below'
  if (limits.max !== undefined && value > limits.max) return 'above'
  return null
}
