// Mounting a screen for unit tests with a real router on memory history and the real catalogs.
// Every call starts from fresh module instances, so the shared sign-in state starts empty and
// the fake core is installed in the bridge module the screen sees.
import { vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import { defineComponent, type Component } from 'vue'
import type { FakeCore, FakeCoreOptions } from './fakeCore'

const Blank = defineComponent({ template: '<div />' })
const PATHS = ['/', '/auth', '/setup', '/onboarding', '/customers', '/invoices/new', '/quotes/new']

export async function freshCore(options: FakeCoreOptions = {}): Promise<FakeCore> {
  vi.resetModules()
  return (await import('./fakeCore')).fakeCore(options)
}

export async function mountView(load: () => Promise<{ default: Component }>, at: string, locale = 'en') {
  const view = (await load()).default
  const { i18n } = await import('@/i18n')
  i18n.global.locale.value = locale as 'en'
  const router = createRouter({
    history: createMemoryHistory(),
    routes: PATHS.map((path) => ({ path, component: path === at ? view : Blank })),
  })
  await router.push(at)
  await router.isReady()
  const wrapper = mount(view, { global: { plugins: [router, i18n] }, attachTo: document.body })
  await flushPromises()
  const { useAuth } = await import('@/vault/useAuth')
  return { wrapper, router, auth: useAuth(), path: () => router.currentRoute.value.path }
}

export { flushPromises }
