import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import type { SearchResult } from '@/data'
import * as data from '@/data'
import { i18n } from '@/i18n'
import { useAuth } from '@/vault/useAuth'
import SearchDropdown from './SearchDropdown.vue'
import { flushPromises } from '@/test/mountScreen'

vi.mock('@/data', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/data')>()),
  globalSearch: vi.fn(),
}))
const db = vi.mocked(data)

const RESULTS: SearchResult[] = [
  { id: 3, type: 'customer', title: 'Anna Schmidt', subtitle: 'Schmidt GmbH' },
  { id: 4, type: 'customer', title: 'Annabel' },
  { id: 11, type: 'invoice', title: 'INV-2025-0001', subtitle: 'Anna Schmidt - paid', customerName: 'Anna Schmidt', status: 'paid' },
  { id: 12, type: 'invoice', title: 'INV-2025-0002', subtitle: 'Anna Schmidt - draft', customerName: 'Anna Schmidt', status: 'draft' },
  { id: 21, type: 'quote', title: 'A-2025-0001', subtitle: 'Anna Schmidt - sent', customerName: 'Anna Schmidt', status: 'sent' },
]

const Blank = defineComponent({ render: () => h('div') })

async function mountBox() {
  i18n.global.locale.value = 'en'
  const router = createRouter({
    history: createMemoryHistory(),
    routes: ['/', '/customers', '/invoices/:id', '/quotes/:id'].map((path) => ({ path, component: Blank })),
  })
  await router.push('/')
  await router.isReady()
  const Layout = defineComponent({ render: () => h('div', [h('p', { 'data-outside': '' }, 'page'), h(SearchDropdown), h(RouterView)]) })
  const wrapper = mount(Layout, { global: { plugins: [router, i18n] }, attachTo: document.body })
  return { wrapper, router, location: () => router.currentRoute.value.fullPath }
}

const input = () => document.querySelector<HTMLInputElement>('[data-search-input]')!
const panel = () => document.querySelector('[data-search-panel]')
const highlighted = () => document.querySelector('[data-highlighted="true"]')?.getAttribute('data-result-id') ?? null

async function typeQuery(text: string) {
  input().value = text
  input().dispatchEvent(new Event('input'))
  await flushPromises()
}
async function wait(ms: number) {
  vi.advanceTimersByTime(ms)
  await flushPromises()
}
async function key(k: string, target: EventTarget = input(), extra: KeyboardEventInit = {}) {
  const e = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...extra })
  target.dispatchEvent(e)
  await flushPromises()
  return e
}
async function searchFor(text: string) {
  await typeQuery(text)
  await wait(200)
}

beforeEach(() => {
  vi.clearAllMocks()
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  useAuth().currentUser.value = { id: 2, name: 'Ada' }
  db.globalSearch.mockResolvedValue(RESULTS)
})
afterEach(() => {
  vi.useRealTimers()
  useAuth().currentUser.value = null
  document.body.innerHTML = ''
})

describe('typing', () => {
  it('runs one search for the signed-in user after 200 ms of quiet', async () => {
    await mountBox()
    await typeQuery('a')
    await wait(50)
    await typeQuery('an')
    await wait(199)
    expect(db.globalSearch).not.toHaveBeenCalled()
    await wait(1)
    expect(db.globalSearch).toHaveBeenCalledTimes(1)
    expect(db.globalSearch).toHaveBeenCalledWith('an', 2)
    expect([...document.querySelectorAll('[data-result]')].map((r) => r.getAttribute('data-result'))).toEqual([
      'customer',
      'customer',
      'invoice',
      'invoice',
      'quote',
    ])
    expect(panel()?.textContent).toContain('Schmidt GmbH')
    expect(panel()?.textContent).toContain('Invoice')
  })

  it.each([
    ['en', ['Schmidt GmbH', 'Anna Schmidt - Paid', 'Anna Schmidt - Draft', 'Anna Schmidt - Sent']],
    ['de', ['Schmidt GmbH', 'Anna Schmidt - Bezahlt', 'Anna Schmidt - Entwurf', 'Anna Schmidt - Gesendet']],
  ])('names a document status in words of the interface language (%s)', async (locale, subtitles) => {
    await mountBox()
    i18n.global.locale.value = locale as 'en'
    await searchFor('anna')
    expect([...document.querySelectorAll('[data-result-subtitle]')].map((p) => p.textContent)).toEqual(subtitles)
  })

  it.each(['a', '  ', ' '])('shows no panel for %j and drops earlier results', async (text) => {
    await mountBox()
    await searchFor('an')
    expect(panel()).not.toBeNull()
    await typeQuery(text)
    await wait(500)
    expect(panel()).toBeNull()
    expect(db.globalSearch).toHaveBeenCalledTimes(1)
    input().dispatchEvent(new Event('focus'))
    await flushPromises()
    expect(panel()).toBeNull()
  })

  it('opens with the no-results line when nothing matches, and shows loading while a later search runs', async () => {
    db.globalSearch.mockResolvedValueOnce([])
    await mountBox()
    await searchFor('zz')
    expect(panel()?.querySelector('[data-search-empty]')?.textContent).toBe('No results found')
    await typeQuery('zzz')
    expect(panel()?.querySelector('[data-search-loading]')?.textContent).toBe('Loading...')
    await wait(200)
    expect(panel()?.querySelector('[data-search-loading]')).toBeNull()
  })

  it('drops the answer of an older search that arrives after a newer one', async () => {
    let late: (r: SearchResult[]) => void = () => {}
    db.globalSearch.mockImplementationOnce(() => new Promise((ok) => (late = ok)))
    await mountBox()
    await searchFor('an')
    db.globalSearch.mockResolvedValueOnce([RESULTS[4]])
    await searchFor('a-2025')
    late(RESULTS)
    await flushPromises()
    expect([...document.querySelectorAll('[data-result-id]')].map((r) => r.getAttribute('data-result-id'))).toEqual(['21'])
  })

  it('searches nothing while nobody is signed in', async () => {
    useAuth().currentUser.value = null
    await mountBox()
    await searchFor('an')
    expect(db.globalSearch).not.toHaveBeenCalled()
    expect(panel()).toBeNull()
  })
})

describe('keys', () => {
  it('moves the highlight within the results and chooses with Enter', async () => {
    const { location } = await mountBox()
    await searchFor('an')
    const seen: (string | null)[] = []
    for (let i = 0; i < 6; i++) {
      expect((await key('ArrowDown')).defaultPrevented).toBe(true)
      seen.push(highlighted())
    }
    expect(seen).toEqual(['3', '4', '11', '12', '21', '21'])
    await key('ArrowUp')
    await key('ArrowUp')
    await key('Enter')
    expect(location()).toBe('/invoices/11')
    expect(panel()).toBeNull()
    expect(input().value).toBe('')
  })

  it('goes from the first result to none with arrow up, and then Enter does nothing', async () => {
    const { location } = await mountBox()
    await searchFor('an')
    await key('ArrowDown')
    await key('ArrowUp')
    expect(highlighted()).toBeNull()
    await key('Enter')
    expect(location()).toBe('/')
    expect(panel()).not.toBeNull()
  })

  it('ignores arrows while the panel is closed; Escape empties the query and leaves the box', async () => {
    await mountBox()
    input().focus()
    await typeQuery('a')
    expect((await key('ArrowDown')).defaultPrevented).toBe(false)
    expect((await key('Escape')).defaultPrevented).toBe(true)
    expect(input().value).toBe('')
    expect(document.activeElement).not.toBe(input())
  })

  it.each([
    ['Cmd+K', { key: 'k', metaKey: true }, true],
    ['Ctrl+K', { key: 'k', ctrlKey: true }, true],
    ['Shift+Cmd+K', { key: 'K', metaKey: true, shiftKey: true }, false],
    ['a plain k', { key: 'k' }, false],
  ])('%s pressed anywhere on the page focuses the box only for the lower-case k with Cmd or Ctrl', async (_, init, focuses) => {
    await mountBox()
    const e = await key(init.key, document.querySelector('[data-outside]')!, init)
    expect(document.activeElement === input()).toBe(focuses)
    expect(e.defaultPrevented).toBe(focuses)
  })
})

describe('choosing and closing', () => {
  it.each([
    ['3', '/customers?highlight=3'],
    ['12', '/invoices/12'],
    ['21', '/quotes/21'],
  ])('a click on result %s opens %s', async (id, target) => {
    const { location } = await mountBox()
    await searchFor('an')
    ;(document.querySelector(`[data-result-id="${id}"]`) as HTMLElement).click()
    await flushPromises()
    expect(location()).toBe(target)
    expect(panel()).toBeNull()
  })

  it('highlights the row under the pointer', async () => {
    await mountBox()
    await searchFor('an')
    document.querySelector('[data-result-id="12"]')!.dispatchEvent(new Event('mouseenter'))
    await flushPromises()
    expect(highlighted()).toBe('12')
  })

  it('closes and empties the query on a click outside', async () => {
    await mountBox()
    await searchFor('an')
    ;(document.querySelector('[data-outside]') as HTMLElement).click()
    await flushPromises()
    expect(panel()).toBeNull()
    expect(input().value).toBe('')
  })

  it('shows the shortcut of the platform', async () => {
    const platform = vi.spyOn(navigator, 'platform', 'get')
    platform.mockReturnValue('MacIntel')
    await mountBox()
    expect(document.querySelector('[data-shortcut]')?.textContent).toBe('⌘K')
    document.body.innerHTML = ''
    platform.mockReturnValue('Linux x86_64')
    await mountBox()
    expect(document.querySelector('[data-shortcut]')?.textContent).toBe('Ctrl+K')
    platform.mockRestore()
  })
})
