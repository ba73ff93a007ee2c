import { createI18n } from 'vue-i18n'
import en, { type Catalog } from './en'
import de from './de'

export type Locale = 'en' | 'de'
export const catalogs: Record<Locale, Catalog> = { en, de }

/** Default document texts: their names in braces are document placeholders, filled only when
 *  a PDF is built, so they must come out of the catalog with the braces intact. */
export const DOCUMENT_TEXT_KEYS = [
  'invoice.default_header',
  'invoice.default_footer',
  'quote.default_header',
  'quote.default_footer',
] as const

type Tree = { [key: string]: string | Tree }

// The message syntax treats "@" (linked message) and "|" (plural forms) as special, and braces
// as parameters. Our texts are plain, so those characters become literals; braces stay
// parameters except in the document texts, where every brace is literal.
function escapeMessage(text: string, literalBraces: boolean): string {
  const special = literalBraces ? /[{}@|]/g : /[@|]/g
  return text.replace(special, (c) => `{'${c}'}`)
}

function compileTree(tree: Tree, prefix = ''): Tree {
  const out: Tree = {}
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${key}` : key
    out[key] =
      typeof value === 'string'
        ? escapeMessage(value, (DOCUMENT_TEXT_KEYS as readonly string[]).includes(path))
        : compileTree(value, path)
  }
  return out
}

function storedLocale(): string {
  try {
    return globalThis.localStorage?.getItem('locale') || 'en'
  } catch {
    return 'en'
  }
}

export function createAppI18n(locale: string = storedLocale()) {
  return createI18n({
    legacy: false,
    globalInjection: true,
    locale,
    fallbackLocale: 'en',
    messages: { en: compileTree(en as Tree), de: compileTree(de as Tree) },
    missingWarn: false,
    fallbackWarn: false,
  })
}

export const i18n = createAppI18n()

function lookup(tree: Tree | undefined, key: string): string | undefined {
  let node: string | Tree | undefined = tree
  for (const part of key.split('.')) {
    if (node === undefined || typeof node === 'string') return undefined
    node = node[part]
  }
  return typeof node === 'string' ? node : undefined
}

/** The catalog text exactly as written (braces and all), in the current locale or the given
 *  one, falling back to English and then to the key itself. */
export function rawMessage(key: string, locale?: string): string {
  const current = locale ?? i18n.global.locale.value
  return (
    lookup(catalogs[current as Locale] as unknown as Tree, key) ?? lookup(en as unknown as Tree, key) ?? key
  )
}

type Translate = (key: string, params: Record<string, unknown>) => string

/** A count with its noun, from the keys `<base>_one` and `<base>_other`, as the language's
 *  plural rule picks them ("1 invoice", "2 invoices"; "1 Rechnung", "2 Rechnungen"). */
export function countText(t: Translate, base: string, count: number, locale: string = currentLocale()): string {
  const form = new Intl.PluralRules(locale).select(count) === 'one' ? 'one' : 'other'
  return t(`${base}_${form}`, { count })
}

/** The built-in header and footer of a new document of the kind, braces intact. */
export function defaultDocumentTexts(kind: 'invoice' | 'quote', locale?: string): { header: string; footer: string } {
  return { header: rawMessage(`${kind}.default_header`, locale), footer: rawMessage(`${kind}.default_footer`, locale) }
}

/** The interface's current language. */
export function currentLocale(): string {
  return i18n.global.locale.value
}
