import { createI18n } from 'vue-i18n'
import en, { type Catalog } from './en'
import de from './de'
import { compileMessage } from './messageFormat'

export { DOCUMENT_TEXT_KEYS } from './messageFormat'

export type Locale = 'en' | 'de'
export const catalogs: Record<Locale, Catalog> = { en, de }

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
    messages: { en, de },
    messageCompiler: compileMessage,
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

type Tree = { [key: string]: string | Tree }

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
