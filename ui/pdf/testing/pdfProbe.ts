// Reads back a built PDF with Debian's poppler-utils and zbar-tools, for tests in Node:
// word boxes in millimetres from the top of the page, drawn images, rectangles and lines,
// the fonts, and the payment codes as zbarimg reads them from the pages drawn at 300 dpi.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { inflateSync } from 'node:zlib'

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
  /** `code`: a path of rectangles drawn in a coordinate system of its own (the payment code),
   *  its box including the quiet zone. */
  kind: 'image' | 'rect' | 'line' | 'code'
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
  subset: boolean
}

export interface PdfProbe {
  /** Size of the file in bytes. */
  size: number
  pages: number
  words: Word[]
  shapes: Shape[]
  text: string
  /** Payloads of the QR codes that zbarimg reads from the pages drawn at 300 dpi, as raw bytes. */
  codes: Buffer[]
  images: ImageEntry[]
  /** The data of the images stored as JPEG, as the file holds it. */
  jpegs: Buffer[]
  fonts: FontEntry[]
  /** What `qpdf --check` says of the file, and whether it found neither errors nor warnings. */
  qpdf: { ok: boolean; output: string }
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

/** The page content streams in page order, inflated where they are compressed. */
function pageContents(pdf: Buffer): string[] {
  const text = pdf.toString('latin1')
  const contents = [...text.matchAll(/\/Type \/Page\n\/Parent[\s\S]*?\/Contents (\d+) 0 R/g)].map((m) => Number(m[1]))
  return contents.map((objectNumber) => {
    const start = text.indexOf(`\n${objectNumber} 0 obj`)
    const dictionary = text.slice(start, text.indexOf('stream\n', start))
    const streamStart = text.indexOf('stream\n', start) + 7
    const streamEnd = text.indexOf('endstream', streamStart)
    const raw = pdf.subarray(streamStart, streamEnd)
    return dictionary.includes('/FlateDecode') ? inflateSync(raw).toString('latin1') : raw.toString('latin1')
  })
}

// Pick the drawing operators out of jsPDF's page content.
function parseShapes(pdf: Buffer): Shape[] {
  const shapes: Shape[] = []
  pageContents(pdf).forEach((content, index) => {
    const page = index + 1
    let stream = content
    const num = '(-?[\\d.]+)'
    // q, a module-sized matrix, the modules as rectangles of whole units, one fill, Q
    const code = new RegExp(`q\\n${num} 0 0 ${num} ${num} ${num} cm\\n0 g\\n((?:\\d+ \\d+ \\d+ \\d+ re\\n)+)f\\nQ`, 'g')
    for (const m of stream.matchAll(code)) {
      const [a, d, e, f] = m.slice(1, 5).map(Number)
      const blocks = m[5].trim().split('\n').map((line) => line.split(' ').map(Number))
      const modules = Math.max(...blocks.map(([c, , w]) => c + w)) + 8
      shapes.push({ page, kind: 'code', x: (e - 4 * a) * PT, top: (PAGE_HEIGHT_PT - f + 4 * d) * PT, width: modules * a * PT, height: -modules * d * PT })
    }
    stream = stream.replace(code, '')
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
    execFileSync('pdftoppm', ['-r', '300', '-png', file, join(dir, 'page')])
    const codes: Buffer[] = []
    for (const name of readdirSync(dir).filter((n) => n.startsWith('page')).sort()) {
      try {
        const out = execFileSync('zbarimg', ['-q', '--raw', '-Sbinary', '-Sqrcode.enable', join(dir, name)], {
          stdio: ['ignore', 'pipe', 'ignore'],
        })
        codes.push(out)
      } catch {
        // no code on this page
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
        return { name: c[0], embedded: c[c.length - 5] === 'yes', subset: c[c.length - 4] === 'yes' }
      })
    let qpdf: PdfProbe['qpdf']
    try {
      qpdf = { ok: true, output: execFileSync('qpdf', ['--check', file], { encoding: 'utf8' }) }
    } catch (e) {
      const failure = e as { stdout?: string; stderr?: string }
      qpdf = { ok: false, output: `${failure.stdout ?? ''}${failure.stderr ?? ''}` }
    }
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
      qpdf,
      find: (t, page) => words.find((w) => w.text === t && (page === undefined || w.page === page)),
      all: (t, page) => words.filter((w) => w.text === t && (page === undefined || w.page === page)),
    }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}
