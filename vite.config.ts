import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { lazyLibraries } from './tools/lazy-library.ts'
import { foldedChunks } from './tools/folded-chunks.ts'
import { preloadFirstScreen } from './tools/preload-first-screen.ts'

// Built-in values shared with the core, defined once in build.settings.
export function buildSettings(): Record<string, string> {
  const text = readFileSync(fileURLToPath(new URL('./build.settings', import.meta.url)), 'utf8')
  return Object.fromEntries(
    text
      .split('\n')
      .filter((l) => /^[A-Z_]+=/.test(l))
      .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1).trim()]),
  )
}

const settings = buildSettings()

export const defines = {
  __BIOMETRIC_VAULT_PASSWORD__: JSON.stringify(settings.BIOMETRIC_VAULT_PASSWORD),
  // Names and limits the core holds too (src/base/settings.h reads the same lines).
  __DATABASE_NAME__: JSON.stringify(settings.DATABASE_NAME),
  __MAX_PASSWORD_LENGTH__: JSON.stringify(Number(settings.MAX_PASSWORD_LENGTH)),
  __MAX_DECRYPT_BATCH__: JSON.stringify(Number(settings.MAX_DECRYPT_BATCH)),
  // vue-i18n: composition API only, and our own message compiler in place of its general one
  // (ui/i18n/messageFormat.ts); nothing is turned into code: the page's CSP has no 'unsafe-eval'.
  __VUE_I18N_FULL_INSTALL__: 'true',
  __VUE_I18N_LEGACY_API__: 'false',
  __INTLIFY_PROD_DEVTOOLS__: 'false',
  __INTLIFY_JIT_COMPILATION__: 'true',
  __INTLIFY_DROP_MESSAGE_COMPILER__: 'true',
}

export default defineConfig({
  root: fileURLToPath(new URL('./ui', import.meta.url)),
  base: '/',
  plugins: [
    vue(),
    tailwindcss(),
    lazyLibraries(defines, ['html2canvas', 'dompurify', 'canvg']),
    foldedChunks(),
    preloadFirstScreen([
      /\/dm-sans-latin-wght-normal-[^/]*\.woff2$/,
      /\/stack-sans-notch-latin-700-normal-[^/]*\.woff2$/,
      /\/paper-texture-[^/]*\.png$/,
    ]),
  ],
  define: defines,
  resolve: { alias: { '@': fileURLToPath(new URL('./ui', import.meta.url)) } },
  build: {
    outDir: fileURLToPath(new URL('./dist', import.meta.url)),
    emptyOutDir: true,
    // Every asset stays a file of its own: the embedded asset table lists them.
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    chunkSizeWarningLimit: 8000,
    reportCompressedSize: false,
    rolldownOptions: {
      // `import defer`: a screen's module runs when it is first shown, not when the page loads.
      experimental: { importDefer: true },
      // Text outside Latin-1 anywhere in the module (a library's locale tables) would make the
      // engine hold and parse all of its megabytes as two-byte text.
      output: { charset: 'ascii' },
    },
  },
})
