import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'

// The script the shell injects into its own script world (ui/shell/bridgeWorld.ts): one
// self-contained script that the executable embeds as a text. It stays out of dist/: the page's
// scheme serves nothing of it.
export default defineConfig({
  publicDir: false,
  logLevel: 'warn',
  build: {
    outDir: fileURLToPath(new URL('./dist-shell', import.meta.url)),
    emptyOutDir: true,
    minify: false,
    reportCompressedSize: false,
    lib: {
      entry: fileURLToPath(new URL('./ui/shell/bridgeWorld.ts', import.meta.url)),
      formats: ['iife'],
      name: 'velmoraBridgeWorld',
      fileName: () => 'bridge-world.js',
    },
  },
})
