import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'
import { defines } from './vite.config'
import { lazyLibraries } from './tools/lazy-library.ts'

const alias = { '@': fileURLToPath(new URL('./ui', import.meta.url)) }

export default defineConfig({
  test: {
    projects: [
      {
        plugins: [vue(), lazyLibraries()],
        define: defines,
        resolve: { alias },
        test: {
          name: 'unit',
          environment: 'happy-dom',
          include: ['ui/**/*.test.ts'],
          exclude: ['ui/**/*.core.test.ts'],
          // Some suites render documents and run poppler; a busy machine must not fail them.
          testTimeout: 30000,
        },
      },
      {
        define: defines,
        resolve: { alias },
        test: {
          name: 'core',
          environment: 'node',
          include: ['ui/**/*.core.test.ts'],
          setupFiles: ['ui/test/buildDefines.ts'],
          testTimeout: 60000,
          hookTimeout: 60000,
        },
      },
    ],
  },
})
