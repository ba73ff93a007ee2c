// Runs the chunks the build carries inside the main module as packed texts
// (tools/folded-chunks.ts): a chunk becomes a module of its own from a blob URL, its imports of
// other chunks turned into their URLs first, so that it shares the main module's instance.
import { unpackText } from '@/bridge/runLibrary'
import { CHUNK_MARK, FOLDED_DATA, FOLDED_LOADER } from './foldedChunkNames'

type Records = Record<string, [packed: string, imports: string[]]>

export function installFoldedChunks(scope: Record<string, unknown> = globalThis as Record<string, unknown>): void {
  const data = scope[FOLDED_DATA] as { base: string; chunks: Records } | undefined
  if (!data) return
  const urls = new Map<string, Promise<string>>()

  const urlOf = (name: string): Promise<string> => {
    if (!Object.hasOwn(data.chunks, name)) return Promise.resolve(new URL(`./${name}`, data.base).href)
    let url = urls.get(name)
    if (!url) {
      url = make(name)
      urls.set(name, url)
      // A failed run may be tried again: nothing of it was kept.
      url.catch(() => urls.delete(name))
    }
    return url
  }

  const make = async (name: string): Promise<string> => {
    const [packed, imports] = data.chunks[name]
    const [text, resolved] = await Promise.all([unpackText(packed), Promise.all(imports.map(urlOf))])
    let code = text
    imports.forEach((dep, i) => (code = code.split(JSON.stringify(CHUNK_MARK + dep)).join(JSON.stringify(resolved[i]))))
    // Kept for the page's life: the engine keys the module it ran by this URL.
    return URL.createObjectURL(new Blob([code], { type: 'text/javascript' }))
  }

  scope[FOLDED_LOADER] = (name: string) => urlOf(name).then((url) => import(/* @vite-ignore */ url))
}
