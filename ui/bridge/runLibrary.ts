// Runs a library's script (see tools/lazy-library.ts) and answers what it exports. The script
// reads the page's Vue from a global, the one name it shares with the page.
import * as vue from 'vue'
import { base64ToBytes } from './base64'

const VUE_GLOBAL = '__velmoraVue'
const CHUNK_GLOBAL = '__velmoraChunk'
const chunks: Record<string, () => Promise<unknown>> = {}

/** The chunks of the asset table a library loads on demand, by the name it imports them with
 *  (tools/lazy-library.ts turns its `import("name")` into a call of the page's loader). */
export function provideChunks(loaders: Record<string, () => Promise<unknown>>): void {
  Object.assign(chunks, loaders)
  ;(globalThis as Record<string, unknown>)[CHUNK_GLOBAL] ??= (name: string) =>
    chunks[name] ? chunks[name]() : Promise.reject(new Error(`No chunk named ${name}`))
}

/** `packed`: a text compressed with gzip, in Base64. */
export function unpackText(packed: string): Promise<string> {
  const text = new Blob([base64ToBytes(packed)]).stream().pipeThrough(new DecompressionStream('gzip'))
  return new Response(text, { headers: { 'Content-Type': 'text/plain;charset=utf-8' } }).text()
}

/** `packed`: the script's text, compressed with gzip, in Base64. */
export async function runLibrary<T>(packed: string, global: string): Promise<T> {
  const scope = globalThis as Record<string, unknown>
  scope[VUE_GLOBAL] ??= vue
  const script = new Blob([await unpackText(packed)], { type: 'text/javascript;charset=utf-8' })
  return new Promise<T>((resolve, reject) => {
    const url = URL.createObjectURL(script)
    const element = document.createElement('script')
    const done = () => {
      URL.revokeObjectURL(url)
      element.remove()
    }
    element.onload = () => {
      done()
      const library = scope[global]
      scope[global] = undefined
      if (library) resolve(library as T)
      else reject(new Error(`The ${global} code did not run`))
    }
    element.onerror = () => {
      done()
      reject(new Error(`The ${global} code could not be loaded`))
    }
    element.src = url
    document.head.append(element)
  })
}
