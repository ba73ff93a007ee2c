import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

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

export const defines = {
  __BIOMETRIC_VAULT_PASSWORD__: JSON.stringify(buildSettings().BIOMETRIC_VAULT_PASSWORD),
  // vue-i18n: composition API only, and messages compiled to an AST that is interpreted, never
  // turned into code: the page's CSP has no 'unsafe-eval'.
  __VUE_I18N_FULL_INSTALL__: 'true',
  __VUE_I18N_LEGACY_API__: 'false',
  __INTLIFY_PROD_DEVTOOLS__: 'false',
  __INTLIFY_JIT_COMPILATION__: 'true',
  __INTLIFY_DROP_MESSAGE_COMPILER__: 'false',
}

export default defineConfig({
  root: fileURLToPath(new URL('./ui', import.meta.url)),
  base: '/',
  plugins: [vue(), tailwindcss()],
  define: defines,
  resolve: { alias: { '@': fileURLToPath(new URL('./ui', import.meta.url)) } },
  build: {
    outDir: fileURLToPath(new URL('./dist', import.meta.url)),
    emptyOutDir: true,
    // Every asset stays a file of its own: the embedded asset table lists them.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 8000,
    reportCompressedSize: false,
  },
})
