// `import load from './x?library'`: the module x with everything it imports, except Vue, built
// into one classic script that travels inside the main module, compressed, as a Base64 text,
// and runs the first time `load()` is called. A library that the first screen never uses then
// costs the start only the reading of a short text instead of the parsing of its code (a text as
// long as the code itself still cost some 25 ms a megabyte); a dynamic import instead would add
// a chunk to the embedded asset table. Outside a build (tests, the dev server) `load` answers the
// module itself.
import { gzipSync } from 'node:zlib'
import { build, type Plugin } from 'vite'

const QUERY = '?library'
const PREFIX = '\0library:'
const RUNNER = new URL('../ui/bridge/runLibrary.ts', import.meta.url).pathname

/** `onDemand`: packages a library imports dynamically that stay chunks of the page's own build;
 *  the library asks the page for them (`provideChunks` in ui/bridge/runLibrary.ts). */
export function lazyLibraries(define: Record<string, string> = {}, onDemand: string[] = []): Plugin {
  let building = false
  return {
    name: 'velmora-lazy-library',
    enforce: 'pre',
    configResolved(config) {
      building = config.command === 'build'
    },
    async resolveId(source, importer) {
      if (!source.endsWith(QUERY)) return null
      const resolved = await this.resolve(source.slice(0, -QUERY.length), importer, { skipSelf: true })
      if (!resolved) this.error(`cannot find the library ${source}`)
      return PREFIX + resolved.id
    },
    async load(id) {
      if (!id.startsWith(PREFIX)) return null
      const entry = id.slice(PREFIX.length)
      if (!building)
        return `import * as library from ${JSON.stringify(entry)}\nexport default () => Promise.resolve(library)\n`
      const global = `velmoraLibrary_${entry.replace(/^.*\/|\.[^.]*$/g, '').replace(/\W/g, '_')}`
      const packed = gzipSync(await bundle(entry, global, define, onDemand), { level: 9 }).toString('base64')
      return [
        `import { runLibrary } from ${JSON.stringify(RUNNER)}`,
        `let running`,
        // A failed run may be tried again: nothing of it was kept.
        `export default () => (running ??= runLibrary(${JSON.stringify(packed)}, ${JSON.stringify(global)}).catch((e) => {`,
        `  running = undefined`,
        `  throw e`,
        `}))`,
        ``,
      ].join('\n')
    },
  }
}

async function bundle(entry: string, global: string, define: Record<string, string>, onDemand: string[]): Promise<string> {
  const result = await build({
    configFile: false,
    logLevel: 'warn',
    publicDir: false,
    define: { 'process.env.NODE_ENV': '"production"', ...define },
    build: {
      write: false,
      minify: true,
      reportCompressedSize: false,
      lib: { entry, formats: ['iife'], name: global, fileName: () => 'library.js' },
      rolldownOptions: {
        // Read only on Node's code paths, which the page never takes.
        transform: { define: { 'import.meta': '{}' } },
        // The page's own Vue: a second copy would not know the page's components.
        external: ['vue', ...onDemand],
        // Strict as the modules it is made of: in a sloppy script a function declared in a block
        // also binds its name in the enclosing function, which the minifier does not expect.
        output: { globals: { vue: '__velmoraVue' }, charset: 'ascii', strict: true },
      },
    },
  })
  const outputs = (Array.isArray(result) ? result : [result]).flatMap((r) => ('output' in r ? r.output : []))
  const chunks = outputs.filter((o) => o.type === 'chunk')
  if (chunks.length !== 1 || outputs.length !== 1)
    throw new Error(`the library ${entry} must build to one script, not ${outputs.map((o) => o.fileName).join(', ')}`)
  let code = chunks[0].code
  // A script cannot import a package by its name: it asks the page, whose build has the chunk.
  for (const name of onDemand) {
    const quoted = `(["'\`])${name.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}\\1`
    code = code.replace(new RegExp(`\\bimport\\(\\s*${quoted}\\s*\\)`, 'g'), `globalThis.__velmoraChunk(${JSON.stringify(name)})`)
    if (new RegExp(`\\bimport\\s*\\(\\s*${quoted}|\\bfrom\\s*${quoted}`).test(code))
      throw new Error(`the library ${entry} still imports ${name}`)
  }
  return code
}
