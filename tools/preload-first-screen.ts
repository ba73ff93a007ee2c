// What the first screen draws with (its two fonts and the paper texture) is asked for with the
// page, beside the module, instead of when the first layout finds it needs it: the window's first
// frame with text waits until these have loaded, and by the time of that layout the web process
// is too busy to take their data in.
import type { Plugin } from 'vite'

const KINDS: Record<string, Record<string, string>> = {
  woff2: { as: 'font', type: 'font/woff2', crossorigin: '' },
  png: { as: 'image', type: 'image/png' },
}

/** `files`: one pattern per file of the build to preload, each matching exactly one file. */
export function preloadFirstScreen(files: RegExp[]): Plugin {
  return {
    name: 'velmora-preload-first-screen',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_, ctx) {
        const names = Object.keys(ctx.bundle ?? {})
        return files.map((file) => {
          const found = names.filter((n) => file.test(n))
          if (found.length !== 1) throw new Error(`one file of the build matching ${file} expected, not ${found.length}`)
          const kind = KINDS[found[0].replace(/^.*\./, '')]
          if (!kind) throw new Error(`no way to preload ${found[0]}`)
          return { tag: 'link', attrs: { rel: 'preload', href: `/${found[0]}`, ...kind }, injectTo: 'head-prepend' as const }
        })
      },
    },
  }
}
