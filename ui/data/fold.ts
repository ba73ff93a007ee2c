// How searches compare texts: letter case ignored and every Latin letter taken as its base
// letter, accents and strokes alike ("Zolk" finds "Żółkiewska", "strasse" finds "Straße"). The
// one folding lives here; the customer and product searches apply it in memory, the document
// search hands SQL patterns that match exactly the texts whose folding holds the query's.

// Latin letters: ASCII, Latin-1 Supplement, Extended-A and -B, Extended Additional, -C and -D.
const LATIN_RANGES: readonly (readonly [number, number])[] = [
  [0x41, 0x5a],
  [0x61, 0x7a],
  [0xc0, 0x24f],
  [0x1e00, 0x1eff],
  [0x2c60, 0x2c7f],
  [0xa720, 0xa7ff],
]

// Letters that no decomposition takes to their base (a stroke, a bar, a hook, or two letters
// in one), lower-case: their bases.
const BASES: Record<string, string> = {
  æ: 'ae', œ: 'oe', ß: 'ss', þ: 'th', ð: 'd', đ: 'd', ħ: 'h', ı: 'i', ĸ: 'k', ŀ: 'l', ł: 'l',
  ŉ: 'n', ŋ: 'n', ø: 'o', ŧ: 't', ſ: 's', ƀ: 'b', ɓ: 'b', ƃ: 'b', ƈ: 'c', ȼ: 'c', ɗ: 'd', ƌ: 'd',
  ȡ: 'd', ɇ: 'e', ƒ: 'f', ɠ: 'g', ǥ: 'g', ɦ: 'h', ⱨ: 'h', ɨ: 'i', ɉ: 'j', ƙ: 'k', ⱪ: 'k', ƚ: 'l',
  ȴ: 'l', ɫ: 'l', ⱡ: 'l', ɲ: 'n', ƞ: 'n', ȵ: 'n', ɵ: 'o', ƥ: 'p', ɋ: 'q', ɍ: 'r', ȿ: 's', ʂ: 's',
  ƭ: 't', ʈ: 't', ȶ: 't', ⱦ: 't', ʉ: 'u', ʋ: 'v', ⱳ: 'w', ƴ: 'y', ɏ: 'y', ƶ: 'z', ȥ: 'z', ɀ: 'z',
  ⱬ: 'z', ⱥ: 'a', ẚ: 'a', ẜ: 's', ẝ: 's',
}

function foldLatin(ch: string): string {
  const lower = ch.toLowerCase()
  const base = BASES[lower]
  if (base) return base
  // Accents go with the decomposition; what is left may be one of the letters above (ǿ, ǽ).
  const bare = [...lower.normalize('NFKD').replace(/\p{M}/gu, '')].map((c) => BASES[c] ?? c).join('')
  return bare === '' ? lower : bare
}

let table: Map<string, string> | null = null

/** Each Latin letter with its folding, made once at the first search. */
function latinTable(): Map<string, string> {
  if (table) return table
  table = new Map()
  for (const [first, last] of LATIN_RANGES) {
    for (let cp = first; cp <= last; cp++) {
      const ch = String.fromCodePoint(cp)
      table.set(ch, foldLatin(ch))
    }
  }
  return table
}

/** One character's folding: Latin letters to their base, anything else lower-cased. */
function foldChar(ch: string): string {
  return latinTable().get(ch) ?? ch.toLowerCase()
}

const ASCII = /^[\x00-\x7f]*$/

// Names come back with every search: the folding of a text is kept, up to a bound.
const memo = new Map<string, string>()
const MEMO_LIMIT = 50_000

/** A text as searches compare it. */
export function foldText(text: string): string {
  if (ASCII.test(text)) return text.toLowerCase()
  const known = memo.get(text)
  if (known !== undefined) return known
  let out = ''
  for (const ch of text.normalize('NFC')) out += foldChar(ch)
  if (memo.size >= MEMO_LIMIT) memo.clear()
  memo.set(text, out)
  return out
}

/** Whether any of the fields (NULL never matches) holds the folded query. */
export function foldedMatch(foldedQuery: string, ...fields: unknown[]): boolean {
  return fields.some((f) => f !== null && f !== undefined && foldText(String(f)).includes(foldedQuery))
}

// ---------------------------------------------------------------- SQL

interface Reverse {
  /** The characters folding to exactly this one character. */
  single: Map<string, string[]>
  /** The characters folding to two characters, by their folding. */
  double: Map<string, string[]>
}

let reverse: Reverse | null = null

function reverseTable(): Reverse {
  if (reverse) return reverse
  const single = new Map<string, string[]>()
  const double = new Map<string, string[]>()
  for (const [ch, folded] of latinTable()) {
    const target = [...folded].length === 1 ? single : double
    target.set(folded, [...(target.get(folded) ?? []), ch])
  }
  reverse = { single, double }
  return reverse
}

/** The characters that fold to `c`: the Latin ones, and for any other the letter in both cases. */
function foldingTo(c: string): string[] {
  const found = new Set(reverseTable().single.get(c) ?? [])
  found.add(c)
  const upper = c.toUpperCase()
  if ([...upper].length === 1 && upper.toLowerCase() === c) found.add(upper)
  return [...found]
}

/** Two-character letters whose folding begins (`at` 0) or ends (`at` 1) with `c`. */
function halfOf(c: string, at: 0 | 1): string[] {
  const out: string[] = []
  for (const [folded, chars] of reverseTable().double) if ([...folded][at] === c) out.push(...chars)
  return out
}

const GLOB_SPECIAL = new Set(['*', '?', '[', ']', '-', '^'])

/** A GLOB element matching one of the characters: a literal, or a class with runs as ranges. */
function globElement(chars: string[]): string {
  const unique = [...new Set(chars)]
  if (unique.length === 1) {
    const [c] = unique
    return c === '*' || c === '?' || c === '[' ? `[${c}]` : c
  }
  const points = unique.map((c) => c.codePointAt(0)!).sort((a, b) => a - b)
  let body = ''
  for (let i = 0; i < points.length; ) {
    let j = i
    while (j + 1 < points.length && points[j + 1] === points[j] + 1) j++
    const from = String.fromCodePoint(points[i])
    const to = String.fromCodePoint(points[j])
    body += j - i >= 2 ? `${from}-${to}` : j > i ? from + to : from
    i = j + 1
  }
  return `[${body}]`
}

const MAX_PATTERNS = 32

/**
 * GLOB patterns that together match exactly the texts whose folding holds the folded query:
 * each query letter may come from any letter folding to it, two query letters from one letter
 * folding to both ("ss" from ß), and the query's first or last letter from one half of such a
 * letter. `exact` is false when the query has too many such pairs to spell out: the patterns
 * then hold only a beginning of the query, and the caller checks what they find.
 */
export function foldedGlobPatterns(foldedQuery: string): { patterns: string[]; exact: boolean } {
  const q = [...foldedQuery]
  // A class with a GLOB sign in it could read as a range or a negation: such a query letter
  // stands for itself only (no letter folds to a sign anyway).
  const ones = q.map((c, i) => {
    const chars = foldingTo(c)
    if (i === 0) chars.push(...halfOf(c, 1))
    if (i === q.length - 1) chars.push(...halfOf(c, 0))
    return globElement(GLOB_SPECIAL.has(c) ? [c] : chars)
  })
  const twos = q.map((c, i) => {
    const chars = i + 1 < q.length ? reverseTable().double.get(c + q[i + 1]) : undefined
    return chars ? globElement(chars) : null
  })

  const readings: string[] = []
  let overflow = false
  const walk = (at: number, pattern: string) => {
    if (overflow) return
    if (at === q.length) {
      readings.push(`*${pattern}*`)
      overflow = readings.length > MAX_PATTERNS
      return
    }
    walk(at + 1, pattern + ones[at])
    const pair = twos[at]
    if (pair !== null) walk(at + 2, pattern + pair)
  }
  walk(0, '')
  if (!overflow) return { patterns: readings, exact: true }
  // Too many readings ("ssssssss"): the first half of the query finds a superset.
  return { patterns: foldedGlobPatterns(q.slice(0, Math.ceil(q.length / 2)).join('')).patterns, exact: false }
}
