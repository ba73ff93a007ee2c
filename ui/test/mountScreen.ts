// Test support: a screen mounted with a real router on memory history and the real catalogs.
// Every other route is a blank page, so navigation from the screen can be read back.
import { afterEach } from 'vitest'
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { RouterView } from 'vue-router'
import { defineComponent, h, type Component } from 'vue'
import { i18n } from '@/i18n'
import { screenRouter } from './screenRouter'

// A screen left mounted keeps its timers (the customers screen clears a highlight after 2.5 s
// through the router), and one could fire after the file's test environment is gone.
enableAutoUnmount(afterEach)

const PATHS = ['/', '/customers', '/products', '/analysis', '/invoices', '/invoices/:id', '/quotes', '/quotes/:id']

/** `route` is the path pattern the screen answers; `at` the address it is opened with. */
export async function mountScreen(
  screen: Component,
  { at, route = at.split('?')[0], locale = 'en', stubs = {} }: { at: string; route?: string; locale?: string; stubs?: Record<string, boolean | Component> },
) {
  i18n.global.locale.value = locale as 'en'
  const router = await screenRouter(PATHS, route, screen, at)
  const Root = defineComponent({ render: () => h(RouterView) })
  const wrapper = mount(Root, {
    global: { plugins: [router, i18n], stubs },
    attachTo: document.body,
  })
  await flushPromises()
  return { wrapper, router, location: () => router.currentRoute.value.fullPath }
}

/** The open dialog panel that holds the given marker. */
export function dialogWith(marker: string): HTMLElement | null {
  return (
    [...document.querySelectorAll<HTMLElement>('[data-dialog-panel]')].find((p) => p.querySelector(marker)) ?? null
  )
}

export function click(el: Element | null | undefined) {
  if (!el) throw new Error('nothing to click')
  ;(el as HTMLElement).click()
  return flushPromises()
}

export function type(el: Element | null | undefined, value: string) {
  if (!el) throw new Error('nothing to type into')
  const input = el as HTMLInputElement
  input.value = value
  input.dispatchEvent(new Event('input'))
  return flushPromises()
}

export function setNarrow(narrow: boolean) {
  const w = window as unknown as { happyDOM?: { setViewport(v: { width: number; height: number }): void } }
  w.happyDOM?.setViewport({ width: narrow ? 400 : 1200, height: 800 })
}

export { flushPromises }
