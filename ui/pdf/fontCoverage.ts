// Which characters the documents' font draws, apart from the font itself: the editors ask as the
// user types, and the font's data belongs to the documents library.
import coverage from './fonts/coverage'

/** Drawn where a text holds a character the font lacks: jsPDF would end the text there. */
export const MISSING_GLYPH = '\u25a1'

/** Whether both faces draw the character (one code point). */
export function fontDraws(codePoint: number): boolean {
  let low = 0
  let high = coverage.length - 1
  while (low <= high) {
    const middle = (low + high) >> 1
    const [first, last] = coverage[middle]
    if (codePoint < first) high = middle - 1
    else if (codePoint > last) low = middle + 1
    else return true
  }
  return false
}

// Line breaks are laid out by the document, a tab prints as a blank.
const LAYOUT_CHARACTERS = new Set(['\n', '\r', '\t'])

/** The characters of a text, each once and in order of appearance, that no face of the
 *  documents can draw. Texts are compared in their composed form, as they are drawn. */
export function unprintableCharacters(text: string | null | undefined): string[] {
  if (!text) return []
  const found = new Set<string>()
  for (const char of text.normalize('NFC')) {
    if (!LAYOUT_CHARACTERS.has(char) && !fontDraws(char.codePointAt(0)!)) found.add(char)
  }
  return [...found]
}

/** The text as the document draws it: composed, blanks for tabs, and a visible box for any
 *  character the font lacks. */
export function printableText(text: string): string {
  let out = ''
  for (const char of text.normalize('NFC').replace(/\r\n?/g, '\n')) {
    if (char === '\t') out += ' '
    else if (char === '\n' || fontDraws(char.codePointAt(0)!)) out += char
    else out += MISSING_GLYPH
  }
  return out
}
