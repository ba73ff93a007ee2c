// The chunks a build splits off for `import()` of our own modules (the screens after sign-in and
// the modules only they use) travel inside the main module as compressed Base64 texts, and run
// as modules from blob URLs the first time they are imported (ui/app/foldedChunks.ts). The page
// then reads their code only when a screen is first shown, and the embedded asset table keeps one
// main module. Chunks of packages (jsPDF's optional helpers) stay files of the table.
import { gzipSync } from 'node:zlib'
import type { Plugin, Rolldown } from 'vite'
import { CHUNK_MARK, FOLDED_DATA, FOLDED_LOADER } from '../ui/app/foldedChunkNames.ts'

type OutputBundle = Rolldown.OutputBundle
type OutputChunk = Rolldown.OutputChunk


const quotes = ['"', "'", '`']
const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')

/** The names of the chunks `code` refers to as `./name`, quoted, that are in `names`. */
function referred(code: string, names: string[]): string[] {
  return names.filter((name) => quotes.some((q) => code.includes(`${q}./${name}${q}`)))
}

function replaceQuoted(code: string, from: string, to: (q: string) => string): string {
  for (const q of quotes) code = code.split(`${q}${from}${q}`).join(to(q))
  return code
}

/** Rewrites `import("./name")` of a folded chunk into a call of the page's loader. */
function callLoader(code: string, folded: string[]): string {
  for (const name of folded) {
    const pattern = new RegExp(`\\bimport\\(\\s*(["'\`])\\./${escape(name)}\\1\\s*\\)`, 'g')
    code = code.replace(pattern, (_, q) => `globalThis.${FOLDED_LOADER}(${q}${name}${q})`)
  }
  return code
}

export function foldChunks(bundle: OutputBundle): void {
  const chunks = Object.values(bundle).filter((o): o is OutputChunk => o.type === 'chunk')
  const entries = chunks.filter((c) => c.isEntry)
  if (entries.length !== 1) throw new Error(`one entry module expected, not ${entries.length}`)
  const [entry] = entries
  const isPackage = (c: OutputChunk) => c.isDynamicEntry && !!c.facadeModuleId?.includes('/node_modules/')
  const folded = chunks.filter((c) => c !== entry && !isPackage(c))
  if (folded.length === 0) return
  const foldedNames = folded.map((c) => c.fileName.replace(/^.*\//, ''))
  const allNames = chunks.map((c) => c.fileName.replace(/^.*\//, ''))
  // Every chunk lives in one folder, so `./name` is how each refers to the others.
  if (new Set(chunks.map((c) => c.fileName.replace(/[^/]*$/, ''))).size !== 1)
    throw new Error('the chunks of the build must share one folder')

  const records: Record<string, [string, string[]]> = {}
  for (const [i, chunk] of folded.entries()) {
    const name = foldedNames[i]
    let code = callLoader(chunk.code, foldedNames)
    if (/\bimport\.meta\b/.test(code)) throw new Error(`${name} reads import.meta, which a blob module cannot answer`)
    const deps = referred(code, allNames)
    for (const dep of deps) code = replaceQuoted(code, `./${dep}`, () => JSON.stringify(CHUNK_MARK + dep))
    if (/\bimport\(\s*["'`]\.\//.test(code)) throw new Error(`${name} imports a chunk the build does not know`)
    records[name] = [gzipSync(code, { level: 9 }).toString('base64'), deps]
  }
  // The loader waits for a chunk's static imports first; a cycle among them would never end.
  const visiting = new Set<string>()
  const done = new Set<string>()
  const visit = (name: string) => {
    if (done.has(name) || !records[name]) return
    if (visiting.has(name)) throw new Error(`the folded chunks import each other in a cycle through ${name}`)
    visiting.add(name)
    for (const dep of records[name][1]) visit(dep)
    visiting.delete(name)
    done.add(name)
  }
  foldedNames.forEach(visit)

  entry.code =
    `globalThis.${FOLDED_DATA}={base:import.meta.url,chunks:${JSON.stringify(records)}};\n` + callLoader(entry.code, foldedNames)
  for (const chunk of chunks) if (chunk !== entry && isPackage(chunk)) chunk.code = callLoader(chunk.code, foldedNames)
  for (const chunk of folded) delete bundle[chunk.fileName]
}

export function foldedChunks(): Plugin {
  return {
    name: 'velmora-folded-chunks',
    apply: 'build',
    enforce: 'post',
    generateBundle(_, bundle) {
      foldChunks(bundle)
    },
  }
}
