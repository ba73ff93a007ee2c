import { computed, effectScope, getCurrentInstance, onMounted, ref, watch } from 'vue'
import { SETTINGS_FILE } from '@/vault/authFiles'
import { appWindow, store } from './bridge'

export type ThemeMode = 'light' | 'dark' | 'system'

const STORAGE_KEY = 'theme-preference'
const WINDOW_COLOURS = { dark: '#191919', light: '#ffffff' } as const

const themeMode = ref<ThemeMode>('system')
const systemDark = ref(false)
const isDark = computed(() => (themeMode.value === 'system' ? systemDark.value : themeMode.value === 'dark'))
const currentTheme = computed(() => (isDark.value ? 'dark' : 'light'))

let lastApplied: boolean | null = null
let transitionTimer: ReturnType<typeof setTimeout> | undefined
let systemQuery: MediaQueryList | null = null

function isThemeMode(value: unknown): value is ThemeMode {
  return value === 'light' || value === 'dark' || value === 'system'
}

// The window's first frames come before any script of the page has run: the shell paints them in
// the colour kept under this key of the settings file, which it reads as it starts, and the light
// colour while the key is absent. The page keeps the key up to date, writing only on a change.
const WINDOW_COLOUR_KEY = 'window_background'
let keptColour: string | null | undefined
let keeping: Promise<void> = Promise.resolve()

function keepWindowColour(colour: string): void {
  keeping = keeping.then(async () => {
    try {
      const rid = await store.load(SETTINGS_FILE)
      if (keptColour === undefined) {
        const stored = await store.get<unknown>(rid, WINDOW_COLOUR_KEY)
        keptColour = typeof stored === 'string' ? stored : null
      }
      if ((keptColour ?? WINDOW_COLOURS.light) === colour) return
      await store.set(rid, WINDOW_COLOUR_KEY, colour)
      keptColour = colour
    } catch {
      // Not kept: the next start shows the colour kept before until the page has loaded.
    }
  })
}

export function applyTheme(dark: boolean): void {
  if (typeof document === 'undefined') return
  lastApplied = dark
  const root = document.documentElement
  root.classList.add('theme-transition')
  root.setAttribute('data-theme', dark ? 'dark' : 'light')
  const colour = dark ? WINDOW_COLOURS.dark : WINDOW_COLOURS.light
  // The shell may refuse; the page theme changes all the same.
  appWindow.setBackgroundColor(colour).catch(() => {})
  keepWindowColour(colour)
  clearTimeout(transitionTimer)
  transitionTimer = setTimeout(() => root.classList.remove('theme-transition'), 300)
}

function readStoredMode(): ThemeMode | null {
  try {
    const stored = localStorage.getItem(STORAGE_KEY)
    return isThemeMode(stored) ? stored : null
  } catch {
    return null
  }
}

export function initTheme(): void {
  const stored = readStoredMode()
  if (stored) themeMode.value = stored
  if (!systemQuery && typeof window !== 'undefined' && typeof window.matchMedia === 'function') {
    systemQuery = window.matchMedia('(prefers-color-scheme: dark)')
    systemQuery.addEventListener('change', (e) => {
      systemDark.value = e.matches
    })
  }
  if (systemQuery) systemDark.value = systemQuery.matches
  applyTheme(isDark.value)
}

export function setTheme(mode: ThemeMode): void {
  themeMode.value = mode
  try {
    localStorage.setItem(STORAGE_KEY, mode)
  } catch {
    // storage unavailable: the choice lasts for this page only
  }
  applyTheme(isDark.value)
}

export function toggleTheme(): void {
  if (themeMode.value === 'system') setTheme(systemDark.value ? 'light' : 'dark')
  else setTheme(themeMode.value === 'dark' ? 'light' : 'dark')
}

// One watcher for the whole page, so that a system change re-themes once, not once per caller.
let watching = false
function watchTheme() {
  if (watching) return
  watching = true
  effectScope(true).run(() => {
    watch(isDark, (dark) => {
      if (dark !== lastApplied) applyTheme(dark)
    })
  })
}

export function useTheme() {
  watchTheme()
  if (getCurrentInstance()) onMounted(initTheme)
  return { themeMode, isDark, currentTheme, setTheme, toggleTheme }
}

/** For tests: forget the page-wide state. */
export function resetThemeState(): void {
  themeMode.value = 'system'
  systemDark.value = false
  lastApplied = null
  systemQuery = null
  keptColour = undefined
}

/** For tests: settles once the window colour is kept. */
export const windowColourKept = (): Promise<void> => keeping
