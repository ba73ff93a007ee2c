// Our texts are plain: a name in braces is a parameter, everything else is literal ("@", "|",
// apostrophes, "%"), and in the document texts every brace is literal too, since their names are
// document placeholders filled only when a PDF is built. Messages in so small a syntax need no
// general message compiler: the page does without vue-i18n's, which is larger than all of our
// catalogs together.
import type { MessageCompiler } from 'vue-i18n'

/** Default document texts: their names in braces are document placeholders, filled only when
 *  a PDF is built, so they must come out of the catalog with the braces intact. */
export const DOCUMENT_TEXT_KEYS = [
  'invoice.default_header',
  'invoice.default_footer',
  'quote.default_header',
  'quote.default_footer',
] as const

const PARAMETER = /\{(\w+)\}/g
type Part = string | { name: string }

function parse(text: string): Part[] {
  const parts: Part[] = []
  let last = 0
  for (const match of text.matchAll(PARAMETER)) {
    if (match.index > last) parts.push(text.slice(last, match.index))
    parts.push({ name: match[1] })
    last = match.index + match[0].length
  }
  if (last < text.length || parts.length === 0) parts.push(text.slice(last))
  return parts
}

// What a message function is handed; vue-i18n does not export the type of all of it.
type Context = {
  type: string
  named(key: string): unknown
  interpolate(value: unknown): unknown
  normalize(values: unknown[]): unknown
}
type Compiled = (ctx: Context) => unknown
const cache = new Map<string, Compiled>()

export const compileMessage = ((message: unknown, context: { key: string }): Compiled => {
  const text = typeof message === 'string' ? message : String(message)
  const literal = (DOCUMENT_TEXT_KEYS as readonly string[]).includes(context.key)
  const cacheKey = (literal ? 'L' : 'P') + text
  let compiled = cache.get(cacheKey)
  if (!compiled) {
    const parts = literal ? [text] : parse(text)
    // As vue-i18n's own messages answer: a plain text as itself, else its parts joined by the
    // context (which may make them nodes, not a string).
    compiled =
      parts.length === 1 && typeof parts[0] === 'string'
        ? (ctx) => (ctx.type === 'text' ? (parts[0] as string) : ctx.normalize([parts[0]]))
        : (ctx) => ctx.normalize(parts.map((p) => (typeof p === 'string' ? p : ctx.interpolate(ctx.named(p.name)))))
    cache.set(cacheKey, compiled)
  }
  return compiled
}) as unknown as MessageCompiler
