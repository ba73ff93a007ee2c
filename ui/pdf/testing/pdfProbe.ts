// Reads back a built PDF with Debian's poppler-utils and zbar-tools, for tests in Node:
// word boxes in millimetres from the top of the page, drawn images, rectangles and lines,
// and the decoded payment codes.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const PT = 25.4 / 72
const PAGE_HEIGHT_PT = 841.89
/** Descent of Liberation Sans (hhea, 434/2048 em): baseline = bottom of the word box − 0.212 size. */
const DESCENT = 0.212
/** Height of a word box per point of font size (ascent + descent). */
const BOX_PER_PT = 1.117

export interface Word {
  text: string
  page: number
  x: number
  right: number
  top: number
  bottom: number
  /** Font size in points guessed from the box height. */
  size: number
  /** Baseline in millimetres. */
  baseline: number
}

export interface Shape {
  page: number
  kind: 'image' | 'rect' | 'line'
  x: number
  top: number
  width: number
  height: number
}

/** One line of `pdfimages -list`. */
export interface ImageEntry {
  page: number
  width: number
  height: number
  /** "image" for pixels (raw or Flate), "jpeg" for the file's own DCT data. */
  enc: string
  /** Stored size relative to the raw pixels, in percent. */
  ratio: number
}

/** One line of `pdffonts`. */
export interface FontEntry {
  name: string
  embedded: boolean
}

export interface PdfProbe {
  /** Size of the file in bytes. */
  size: number
  pages: number
  words: Word[]
  shapes: Shape[]
  text: string
  /** Payloads of the QR codes among the embedded images, as raw bytes. */
  codes: Buffer[]
  images: ImageEntry[]
  /** The data of the images stored as JPEG, as the file holds it. */
  jpegs: Buffer[]
  fonts: FontEntry[]
  find(text: string, page?: number): Word | undefined
  all(text: string, page?: number): Word[]
}

function decodeEntities(s: string): string {
  return s
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&amp;/g, '&')
}

function parseWords(html: string): Word[] {
  const words: Word[] = []
  const pages = html.split('<page ').slice(1)
  pages.forEach((page, index) => {
    const re = /<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/g
    for (const m of page.matchAll(re)) {
      const [xMin, yMin, xMax, yMax] = m.slice(1, 5).map(Number)
      const size = (yMax - yMin) / BOX_PER_PT
      words.push({
        text: decodeEntities(m[5]),
        page: index + 1,
        x: xMin * PT,
        right: xMax * PT,
        top: yMin * PT,
        bottom: yMax * PT,
        size: Math.round(size * 2) / 2,
        baseline: (yMax - DESCENT * size) * PT,
      })
    }
  })
  return words
}

// jsPDF writes its page content uncompressed: pick the drawing operators out of it.
function parseShapes(pdf: Buffer): Shape[] {
  const text = pdf.toString('latin1')
  const shapes: Shape[] = []
  const contents = [...text.matchAll(/\/Type \/Page\n\/Parent[\s\S]*?\/Contents (\d+) 0 R/g)].map((m) => Number(m[1]))
  contents.forEach((objectNumber, index) => {
    const start = text.indexOf(`\n${objectNumber} 0 obj`)
    const streamStart = text.indexOf('stream\n', start) + 7
    const streamEnd = text.indexOf('endstream', streamStart)
    const stream = text.slice(streamStart, streamEnd)
    const page = index + 1
    const num = '(-?[\\d.]+)'
    for (const m of stream.matchAll(new RegExp(`${num} 0 0 ${num} ${num} ${num} cm\\n/I\\d+ Do`, 'g'))) {
      const [w, h, x, y] = m.slice(1, 5).map(Number)
      shapes.push({ page, kind: 'image', x: x * PT, top: (PAGE_HEIGHT_PT - y - h) * PT, width: w * PT, height: h * PT })
    }
    for (const m of stream.matchAll(new RegExp(`${num} ${num} ${num} ${num} re\\n[fFS]`, 'g'))) {
      const [x, y, w, h] = m.slice(1, 5).map(Number)
      const topPt = PAGE_HEIGHT_PT - Math.max(y, y + h)
      shapes.push({ page, kind: 'rect', x: x * PT, top: topPt * PT, width: w * PT, height: Math.abs(h) * PT })
    }
    for (const m of stream.matchAll(new RegExp(`${num} ${num} m\\n${num} ${num} l\\nS`, 'g'))) {
      const [x1, y1, x2, y2] = m.slice(1, 5).map(Number)
      shapes.push({
        page,
        kind: 'line',
        x: x1 * PT,
        top: (PAGE_HEIGHT_PT - y1) * PT,
        width: (x2 - x1) * PT,
        height: (y1 - y2) * PT,
      })
    }
  })
  return shapes
}

export function probePdf(bytes: Uint8Array): PdfProbe {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-pdf-'))
  try {
    const file = join(dir, 'doc.pdf')
    writeFileSync(file, bytes)
    const words = parseWords(execFileSync('pdftotext', ['-bbox', file, '-'], { encoding: 'utf8' }))
    const text = execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' })
    const info = execFileSync('pdfinfo', [file], { encoding: 'utf8' })
    const pages = Number(/Pages:\s+(\d+)/.exec(info)![1])
    execFileSync('pdfimages', ['-png', file, join(dir, 'img')])
    const codes: Buffer[] = []
    for (const name of readdirSync(dir).filter((n) => n.startsWith('img')).sort()) {
      try {
        const out = execFileSync('zbarimg', ['-q', '--raw', '-Sbinary', join(dir, name)], {
          stdio: ['ignore', 'pipe', 'ignore'],
        })
        codes.push(out)
      } catch {
        // not a QR code (the logo)
      }
    }
    const shapes = parseShapes(Buffer.from(readFileSync(file)))
    const images = execFileSync('pdfimages', ['-list', file], { encoding: 'utf8' })
      .split('\n')
      .slice(2)
      .filter((line) => line.trim())
      .map((line) => {
        const c = line.trim().split(/\s+/)
        return { page: Number(c[0]), width: Number(c[3]), height: Number(c[4]), enc: c[8], ratio: Number(c[c.length - 1].replace('%', '')) }
      })
    execFileSync('pdfimages', ['-j', file, join(dir, 'raw')])
    const jpegs = readdirSync(dir)
      .filter((n) => n.startsWith('raw') && n.endsWith('.jpg'))
      .sort()
      .map((n) => readFileSync(join(dir, n)))
    const fonts = execFileSync('pdffonts', [file], { encoding: 'utf8' })
      .split('\n')
      .slice(2)
      .filter((line) => line.trim())
      .map((line) => {
        const c = line.trim().split(/\s+/)
        // name, type (one or two words), encoding, then emb sub uni and the object id
        return { name: c[0], embedded: c[c.length - 5] === 'yes' }
      })
    return {
      size: bytes.length,
      pages,
      words,
      shapes,
      text,
      codes,
      images,
      jpegs,
      fonts,
      find: (t, page) => words.find((w) => w.text === t && (page === undefined || w.page === page)),
      all: (t, page) => words.filter((w) => w.text === t && (page === undefined || w.page === page)),
    }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}
