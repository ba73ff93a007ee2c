import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { flushPromises } from '@vue/test-utils'
import { recordingTransport } from '@/test/recordingTransport'
import { initTheme, resetThemeState, setTheme, toggleTheme, useTheme, applyTheme, windowColourKept } from './useTheme'
import { useSidebarState } from './useSidebarState'
import { indicatorIndex, isNavActive, navItems } from './navigation'

// A system colour preference the test can flip.
function fakeSystem(dark: boolean) {
  const listeners: ((e: { matches: boolean }) => void)[] = []
  const query = {
    matches: dark,
    addEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.push(l),
    removeEventListener: () => {},
  }
  vi.stubGlobal('matchMedia', () => query)
  window.matchMedia = (() => query) as unknown as typeof window.matchMedia
  return {
    set(value: boolean) {
      query.matches = value
      listeners.forEach((l) => l({ matches: value }))
    },
  }
}

const windowColours = (core: ReturnType<typeof recordingTransport>) =>
  core.calls.filter((c) => c.cmd === 'bridge:window.set_background_color').map((c) => c.args.color)
const theme = () => document.documentElement.getAttribute('data-theme')

describe('themes', () => {
  let core: ReturnType<typeof recordingTransport>
  beforeEach(async () => {
    localStorage.clear()
    resetThemeState()
    await nextTick() // let the page-wide watcher settle on the reset state
    document.documentElement.removeAttribute('data-theme')
    core = recordingTransport({ 'bridge:window.set_background_color': null })
  })
  afterEach(() => {
    vi.unstubAllGlobals()
    vi.useRealTimers()
  })

  it.each([
    ['nothing stored, light system', null, false, 'light', '#ffffff'],
    ['nothing stored, dark system', null, true, 'dark', '#191919'],
    ['an unknown stored value is ignored', 'blue', true, 'dark', '#191919'],
    ['stored light wins over a dark system', 'light', true, 'light', '#ffffff'],
    ['stored dark wins over a light system', 'dark', false, 'dark', '#191919'],
  ])('initTheme: %s', (_name, stored, systemDark, expected, colour) => {
    if (stored) localStorage.setItem('theme-preference', stored)
    fakeSystem(systemDark)
    initTheme()
    expect(theme()).toBe(expected)
    expect(windowColours(core)).toEqual([colour])
    expect(useTheme().themeMode.value).toBe(stored === 'light' || stored === 'dark' ? stored : 'system')
  })

  it('toggles from the system look to its opposite and never back to "system"', () => {
    fakeSystem(true)
    initTheme()
    const { themeMode } = useTheme()
    toggleTheme()
    expect([themeMode.value, localStorage.getItem('theme-preference'), theme()]).toEqual(['light', 'light', 'light'])
    toggleTheme()
    expect([themeMode.value, localStorage.getItem('theme-preference'), theme()]).toEqual(['dark', 'dark', 'dark'])
    toggleTheme()
    expect(themeMode.value).toBe('light')
    setTheme('system')
    expect([themeMode.value, theme()]).toEqual(['system', 'dark'])
  })

  it('follows the system live while the mode is "system", once per change', async () => {
    const system = fakeSystem(false)
    const { isDark, currentTheme } = useTheme()
    initTheme()
    system.set(true)
    await nextTick()
    expect([isDark.value, currentTheme.value, theme()]).toEqual([true, 'dark', 'dark'])
    system.set(false)
    await nextTick()
    expect(theme()).toBe('light')
    expect(windowColours(core)).toEqual(['#ffffff', '#191919', '#ffffff'])

    setTheme('dark')
    system.set(true)
    system.set(false)
    await nextTick()
    expect(theme()).toBe('dark')
    expect(windowColours(core)).toEqual(['#ffffff', '#191919', '#ffffff', '#191919'])
  })

  it('marks the page for 300 ms while the theme changes', () => {
    vi.useFakeTimers()
    applyTheme(true)
    expect(document.documentElement.classList.contains('theme-transition')).toBe(true)
    vi.advanceTimersByTime(299)
    expect(document.documentElement.classList.contains('theme-transition')).toBe(true)
    vi.advanceTimersByTime(1)
    expect(document.documentElement.classList.contains('theme-transition')).toBe(false)
  })

  it('still themes the page when the shell refuses the window colour', async () => {
    core.set('bridge:window.set_background_color', () => {
      throw 'not allowed'
    })
    const unhandled = vi.fn()
    process.on('unhandledRejection', unhandled)
    fakeSystem(false)
    setTheme('dark')
    await vi.waitFor(() => expect(windowColours(core)).toContain('#191919'))
    await flushPromises() // a refusal nobody caught is reported by then
    process.off('unhandledRejection', unhandled)
    expect(theme()).toBe('dark')
    expect(unhandled).not.toHaveBeenCalled()
  })

  // The shell paints the next start's first frames in the colour kept in the settings file.
  it.each([
    ['a first start on a light system keeps nothing: the shell starts white', undefined, false, [], []],
    ['a first start on a dark system keeps the dark colour', undefined, true, [], ['#191919']],
    ['a start in the kept colour writes nothing', '#191919', true, [], []],
    ['each change is kept once', '#191919', true, ['dark', 'light', 'light', 'system'], ['#ffffff', '#191919']],
  ])('%s', async (_name, kept, systemDark, choices, writes) => {
    const file = new Map<string, unknown>(kept ? [['window_background', kept]] : [])
    core.set('bridge:store.load', (args: { path: string }) => (args.path === 'settings.json' ? 7 : 0))
    core.set('bridge:store.get', (args: { key: string }) => file.get(args.key) ?? null)
    core.set('bridge:store.set', (args: { key: string; value: unknown }) => void file.set(args.key, args.value))
    fakeSystem(systemDark)
    initTheme()
    for (const choice of choices) setTheme(choice as 'light' | 'dark' | 'system')
    await windowColourKept()
    const written = core.calls.filter((c) => c.cmd === 'bridge:store.set')
    expect(written.map((c) => [c.args.rid, c.args.key])).toEqual(writes.map(() => [7, 'window_background']))
    expect(written.map((c) => c.args.value)).toEqual(writes)
  })
})

describe('sidebar width', () => {
  it('starts from the stored flag and stores every toggle', async () => {
    localStorage.setItem('sidebar-minimized', 'true')
    vi.resetModules()
    const fresh = (await import('./useSidebarState')).useSidebarState()
    expect(fresh.isMinimized.value).toBe(true)
    fresh.toggle()
    expect([fresh.isMinimized.value, localStorage.getItem('sidebar-minimized')]).toEqual([false, 'false'])
    const { isMinimized, toggle } = useSidebarState()
    const before = isMinimized.value
    toggle()
    expect(localStorage.getItem('sidebar-minimized')).toBe(String(!before))
  })
})

describe('navigation', () => {
  it.each([
    ['/', 'home', 0],
    ['/customers', 'customers', 3],
    ['/customers?highlight=4', 'customers', 3],
    ['/invoices', 'invoices', 1],
    ['/invoices/new', 'invoices', 1],
    ['/invoices/17', 'invoices', 1],
    ['/quotes/new', 'quotes', 2],
    ['/products', 'products', 4],
    ['/analysis', 'analysis', 4],
    ['/settings', 'settings', 4],
    ['/nowhere', null, 0],
  ])('path %s activates %s, indicator at %i', (path, active, index) => {
    const bare = path.split('?')[0]
    expect(navItems.filter((i) => isNavActive(i.path, bare)).map((i) => i.name)).toEqual(active ? [active] : [])
    expect(indicatorIndex(bare)).toBe(index)
  })
})
