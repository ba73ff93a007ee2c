// The finished interface build is what the executable embeds: every file becomes one record of
// its asset table. Builds into a temporary folder so the shared dist/ is left alone.
import { execFileSync } from 'node:child_process'
import { gunzipSync } from 'node:zlib'
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, relative, resolve } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'

const root = resolve(__dirname, '../..')
let out: string
let records: string[]

function walk(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    if (name.startsWith('.')) return []
    const path = join(dir, name)
    return statSync(path).isDirectory() ? walk(path) : ['/' + relative(out, path).split('\\').join('/')]
  })
}
const read = (record: string) => readFileSync(join(out, record), 'utf8')

beforeAll(() => {
  out = mkdtempSync(join(tmpdir(), 'velmora-dist-'))
  execFileSync(process.execPath, [join(root, 'node_modules/vite/bin/vite.js'), 'build', '--outDir', out, '--emptyOutDir'], {
    cwd: root,
    stdio: 'pipe',
  })
  records = walk(out).sort()
}, 120_000)
afterAll(() => rmSync(out, { recursive: true, force: true }))

describe('embedded asset table', () => {
  it('holds the page, one module, one stylesheet, the texture, 30 fonts and the PDF chunks', () => {
    const html = read('/index.html')
    const entry = html.match(/<script type="module"[^>]* src="([^"]+)"/)?.[1]
    const stylesheet = html.match(/<link rel="stylesheet"[^>]* href="([^"]+)"/)?.[1]
    expect(records).toContain(entry)
    expect(records).toContain(stylesheet)

    const scripts = records.filter((r) => r.endsWith('.js'))
    const pdfChunks = scripts.filter((r) => r !== entry)
    // The PDF generator's optional helpers appear once jsPDF is part of the interface.
    expect([0, 3]).toContain(pdfChunks.length)
    if (pdfChunks.length === 3) {
      expect(pdfChunks.some((r) => /html2canvas/.test(r))).toBe(true)
      expect(pdfChunks.some((r) => /purify/.test(r))).toBe(true)
    }

    const fonts = records.filter((r) => /\.woff2?$/.test(r))
    const count = (re: RegExp) => fonts.filter((r) => re.test(r)).length
    expect(count(/\/dm-sans-latin(-ext)?-wght-normal-[^/]*\.woff2$/)).toBe(2)
    for (const weight of [200, 300, 400, 500, 600, 700])
      for (const subset of ['latin', 'latin-ext'])
        for (const format of ['woff', 'woff2'])
          expect(count(new RegExp(`/stack-sans-text-${subset}-${weight}-normal-[^/]*\\.${format}$`)), `${weight} ${subset} ${format}`).toBe(1)
    expect(count(/\/stack-sans-notch-latin(-ext)?-700-normal-[^/]*\.woff2?$/)).toBe(4)
    expect(fonts).toHaveLength(30)

    const images = records.filter((r) => r.endsWith('.png'))
    expect(images).toHaveLength(1)
    expect(records.filter((r) => r.endsWith('.css'))).toEqual([stylesheet])
    expect(records).toHaveLength(1 + 1 + 1 + pdfChunks.length + 1 + 30)
    expect(records.filter((r) => r !== '/index.html').every((r) => r.startsWith('/assets/'))).toBe(true)
    if (pdfChunks.length === 3) expect(records).toHaveLength(37)
  })

  it('lets the stylesheet refer only to records of the table, never to inlined data', () => {
    const css = read(records.find((r) => r.endsWith('.css'))!)
    const urls = [...css.matchAll(/url\(\s*["']?([^"')]+)["']?\s*\)/g)].map((m) => m[1])
    expect(urls.filter((u) => u.startsWith('data:'))).toEqual([])
    const local = urls.map((u) => u.split(/[?#]/)[0])
    for (const u of local) expect(records, u).toContain(u)
    // Every font and the texture is reachable from the stylesheet.
    expect(new Set(local)).toEqual(new Set(records.filter((r) => /\.(woff2?|png)$/.test(r))))
  })

  it('serves a page of the expected form', () => {
    const html = read('/index.html')
    expect(html).toMatch(/<html lang="en">/)
    expect(html).toMatch(/<meta charset="UTF-8"/)
    expect(html).toContain(
      'content="width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no, viewport-fit=cover"',
    )
    expect(html).toMatch(/<title>[^<]+<\/title>/)
    expect(html).toMatch(/<body>\s*<div id="app"><\/div>\s*<\/body>/)
    // No inline script: the page's policy allows only its own files.
    expect(html.match(/<script\b[^>]*>/g)?.every((tag) => / src="/.test(tag))).toBe(true)
  })

  const entryModule = () => read(records.find((r) => r.endsWith('.js') && read('/index.html').includes(r))!)
  // The chunks the module carries as texts, left by the build on its first line: by file name,
  // the text (gzip, whose Base64 begins "H4sI", in Base64) and the chunks it imports.
  const foldedChunks = (): Record<string, [string, string[]]> => {
    const first = entryModule().split('\n')[0]
    const data = first.match(/^globalThis\.__velmoraFoldedChunks=\{base:import\.meta\.url,chunks:(\{.*\})\};$/)
    expect(data, 'the folded chunks on the first line').not.toBeNull()
    return JSON.parse(data![1])
  }
  const unpack = (text: string) => gunzipSync(Buffer.from(text, 'base64')).toString('utf8')
  const foldedTexts = () => Object.values(foldedChunks()).map(([text]) => unpack(text))
  // The libraries the module carries as packed texts, beside the folded chunks.
  const packedLibraries = () => {
    const folded = new Set(Object.values(foldedChunks()).map(([text]) => text))
    return [...entryModule().matchAll(/["'`](H4sI[A-Za-z0-9+/=]{1000,})["'`]/g)]
      .filter((m) => !folded.has(m[1]))
      .map((m) => unpack(m[1]))
  }

  it('keeps the module, and the libraries it carries, free of code generation from text', () => {
    for (const code of [entryModule(), ...packedLibraries(), ...foldedTexts()]) {
      expect(code).not.toMatch(/new Function\(/)
      expect(code).not.toMatch(/\beval\(/)
    }
  })

  it('carries the chart library, the PDF viewer with its worker and the document maker as texts, not as code of the module', () => {
    const libraries = packedLibraries()
    expect(libraries).toHaveLength(3)
    const named = (name: string) => libraries.find((l) => l.includes(`velmoraLibrary_${name}`))!
    const [charts, viewer, documents] = [named('chartLibrary'), named('pdfLibrary'), named('documentLibrary')]
    for (const [library, name] of [[charts, 'chartLibrary'], [viewer, 'pdfLibrary'], [documents, 'documentLibrary']]) {
      // One classic script that takes the page's Vue and leaves its exports on one name.
      expect(library).toMatch(new RegExp(`^"use strict";\\s*var velmoraLibrary_${name}\\s*=`))
      expect(library).not.toMatch(/\bimport\s*[{*]|\bfrom\s*["']vue["']/)
    }
    expect(viewer).toContain('__velmoraVue')
    // jsPDF's helpers are asked of the page, whose build keeps them as chunks of the table.
    for (const helper of ['html2canvas', 'dompurify', 'canvg']) expect(documents).toContain(`__velmoraChunk("${helper}")`)
    // The libraries' own texts: pdf.js's viewer and, inside the same library, its worker; the
    // chart library; jsPDF and the document font. None of them is left in the module itself.
    const marks = {
      viewer: ['pdfjs_internal_id_', 'WorkerMessageHandler'],
      charts: ['ECharts'],
      documents: ['addFileToVFS', 'AAEAAAAKAIAAAwAgT1MvM'],
    }
    for (const mark of marks.viewer) expect(viewer).toContain(mark)
    for (const mark of marks.charts) expect(charts).toContain(mark)
    for (const mark of marks.documents) expect(documents).toContain(mark)
    const module = entryModule()
    for (const mark of Object.values(marks).flat()) expect(module).not.toContain(mark)
  })

  it('carries the screens after sign-in as module texts that import only the module and each other', () => {
    const chunks = foldedChunks()
    const entry = records.find((r) => read('/index.html').includes(r) && r.endsWith('.js'))!.replace(/^.*\//, '')
    const view = (code: string) => [...code.matchAll(/"data-view":[`"']([A-Za-z]+)[`"']/g)].map((m) => m[1])
    const folded = Object.values(chunks).flatMap(([text]) => view(unpack(text)))
    expect(new Set(folded)).toEqual(
      new Set([
        'OnboardingView', 'HomeView', 'CustomersView', 'ProductsView', 'QuotesView', 'NewQuoteView',
        'InvoicesView', 'NewInvoiceView', 'AnalysisDashboardView', 'SettingsView',
      ]),
    )
    // The sign-in screens are the module's own code, ready for the first paint.
    expect(view(entryModule())).toEqual(expect.arrayContaining(['AuthView', 'SetupView']))
    for (const name of folded) expect(view(entryModule())).not.toContain(name)

    for (const [name, [text, imports]] of Object.entries(chunks)) {
      const code = unpack(text)
      // A blob module can resolve no relative name and has no URL of its own to read.
      expect(code, name).not.toMatch(/\bimport\(\s*["'`]\.\/|\bfrom\s*["'`]\.\/|\bimport\.meta\b/)
      for (const dep of imports) {
        expect(dep === entry || dep in chunks || records.includes(`/assets/${dep}`), `${name} imports ${dep}`).toBe(true)
        expect(code).toContain(`"velmora-chunk:${dep}"`)
      }
      // The module itself loads the chunk through the page's loader, never by a relative import.
      expect(entryModule()).not.toContain(`./${name}`)
    }
  })

  it('asks for the first screen\'s fonts and texture with the page, from records of the table', () => {
    const preloads = [...read('/index.html').matchAll(/<link rel="preload" href="([^"]+)" as="([a-z]+)"/g)]
    expect(preloads.map((m) => m[2])).toEqual(['font', 'font', 'image'])
    for (const [, href] of preloads) expect(records).toContain(href)
    expect(preloads[0][1]).toMatch(/\/dm-sans-latin-wght-normal-[^/]*\.woff2$/)
    expect(preloads[1][1]).toMatch(/\/stack-sans-notch-latin-700-normal-[^/]*\.woff2$/)
    expect(preloads[2][1]).toMatch(/\/paper-texture-[^/]*\.png$/)
  })
})
