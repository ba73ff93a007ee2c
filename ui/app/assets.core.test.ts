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
  // The libraries the module carries as packed texts: gzip (whose Base64 begins "H4sI") in Base64.
  const packedLibraries = () =>
    [...entryModule().matchAll(/["'`](H4sI[A-Za-z0-9+/=]{1000,})["'`]/g)].map((m) =>
      gunzipSync(Buffer.from(m[1], 'base64')).toString('utf8'),
    )

  it('keeps the module, and the libraries it carries, free of code generation from text', () => {
    for (const code of [entryModule(), ...packedLibraries()]) {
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
})
