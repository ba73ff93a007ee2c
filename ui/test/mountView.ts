// Mounting a screen for unit tests with a real router on memory history and the real catalogs.
// Every call starts from fresh module instances, so the shared sign-in state starts empty and
// the fake core is installed in the bridge module the screen sees.
import { afterEach, beforeEach, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import type { Component } from 'vue'
import type { FakeCore, FakeCoreOptions } from './fakeCore'
import { screenRouter } from './screenRouter'

const PATHS = ['/', '/auth', '/setup', '/onboarding', '/customers', '/invoices/new', '/quotes/new']

export async function freshCore(options: FakeCoreOptions = {}): Promise<FakeCore> {
  vi.resetModules()
  return (await import('./fakeCore')).fakeCore(options)
}

export async function mountView(load: () => Promise<{ default: Component }>, at: string, locale = 'en') {
  const view = (await load()).default
  const { i18n } = await import('@/i18n')
  i18n.global.locale.value = locale as 'en'
  const router = await screenRouter(PATHS, at, view, at)
  const wrapper = mount(view, { global: { plugins: [router, i18n] }, attachTo: document.body })
  await flushPromises()
  const { useAuth } = await import('@/vault/useAuth')
  return { wrapper, router, auth: useAuth(), path: () => router.currentRoute.value.path }
}

/** Each test of the file starts without a stored sign-in and leaves no screen and no spies
 *  behind; the console errors that refused steps log are expected and kept quiet. */
export function quietScreenTests() {
  beforeEach(() => {
    localStorage.clear()
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => {
    vi.restoreAllMocks()
    document.body.innerHTML = ''
  })
}

export { flushPromises }
