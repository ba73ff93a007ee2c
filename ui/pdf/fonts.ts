// The documents print with an embedded Unicode font: the PDF standard fonts cover Latin-1 only
// and garble names such as "Łódź" or "Dvořák". Liberation Sans has Helvetica's advance widths,
// so every position measured for Helvetica holds. It draws Latin, Greek and Cyrillic; the
// editors name a text holding anything else before a document is made (`unprintableCharacters`).
import type { jsPDF } from 'jspdf'
import regular from './fonts/liberationSansRegular'
import bold from './fonts/liberationSansBold'
import { printableText } from './fontCoverage'

export type FontStyle = 'normal' | 'bold'

// Each face is registered under its own PostScript name: the name is what a reader shows and
// matches against, and both faces under one name leave only the font's name table to say
// which one is bold.
const FACES: Record<FontStyle, { file: string; name: string; data: string }> = {
  normal: { file: 'LiberationSans-Regular.ttf', name: 'LiberationSans', data: regular },
  bold: { file: 'LiberationSans-Bold.ttf', name: 'LiberationSans-Bold', data: bold },
}

export const PDF_FONT = FACES.normal.name

export { MISSING_GLYPH, fontDraws, printableText, unprintableCharacters } from './fontCoverage'

interface EmbeddedFont {
  fontName: string
  metadata?: { glyIdsUsed?: number[] }
}

/** Six capital letters that name one subset (ISO 32000-1, 9.6.4): the same face and the same
 *  glyphs give the same tag. */
export function subsetTag(faceName: string, glyphIds: Iterable<number>): string {
  const ids = [...new Set(glyphIds)].sort((a, b) => a - b)
  // FNV-1a over the name and the glyph ids, 32 bits twice with different offsets.
  let h1 = 0x811c9dc5
  let h2 = 0x01000193 ^ 0x5bd1e995
  const mix = (byte: number) => {
    h1 = Math.imul(h1 ^ byte, 0x01000193) >>> 0
    h2 = Math.imul(h2 ^ byte, 0x01000193) ^ (h2 >>> 15)
  }
  for (const char of faceName) mix(char.charCodeAt(0) & 0xff)
  for (const id of ids) {
    mix(id & 0xff)
    mix(id >>> 8)
  }
  let n = (h1 >>> 0) * 0x10000 + ((h2 >>> 0) & 0xffff)
  let tag = ''
  for (let i = 0; i < 6; i++) {
    tag += String.fromCharCode(65 + (n % 26))
    n = Math.floor(n / 26)
  }
  return tag
}

export function registerPdfFont(doc: jsPDF): void {
  for (const [style, face] of Object.entries(FACES)) {
    doc.addFileToVFS(face.file, face.data)
    doc.addFont(face.file, face.name, style, undefined, 'Identity-H')
  }
  setPdfFont(doc, 'normal')
  const events = doc.internal.events as unknown as {
    subscribe(topic: string, callback: (payload: { text: unknown }) => void): string
  }
  // Every text reaches the page through here, as a text or as lines (a line may be a text or
  // [text, x, y]).
  events.subscribe('preProcessText', (payload) => {
    const line = (part: unknown): unknown =>
      typeof part === 'string'
        ? printableText(part)
        : Array.isArray(part) && typeof part[0] === 'string'
          ? [printableText(part[0]), ...part.slice(1)]
          : part
    payload.text = Array.isArray(payload.text) ? payload.text.map(line) : line(payload.text)
  })
  // The file carries each face's own subset: named with its tag while the fonts are written,
  // and back under the registered name afterwards, where the document looks faces up by it.
  const renamed = new Map<EmbeddedFont, string>()
  events.subscribe('postPutPages', () => {
    for (const [style, face] of Object.entries(FACES)) {
      // jsPDF looks a face up by name and style; its types know only the active face.
      const lookUp = doc.getFont as unknown as (name: string, style: string) => EmbeddedFont
      const font = lookUp.call(doc, face.name, style)
      const used = font.metadata?.glyIdsUsed
      if (!used || renamed.has(font)) continue
      renamed.set(font, font.fontName)
      font.fontName = `${subsetTag(face.name, used)}+${face.name}`
    }
  })
  events.subscribe('postPutResources', () => {
    for (const [font, name] of renamed) font.fontName = name
    renamed.clear()
  })
}

export function setPdfFont(doc: jsPDF, style: FontStyle): void {
  doc.setFont(FACES[style].name, style)
}
