// Text reads in both themes: every pair of tokens that the interface sets text in reaches the
// contrast of WCAG 2.1 for normal text, 4.5 : 1, computed from the token values of the stylesheet.
import { readFileSync } from 'node:fs'
import { describe, expect, test } from 'vitest'
import Color from 'colorjs.io'

const css = readFileSync('ui/styles/main.css', 'utf8')

type Tokens = Record<string, string>

function tokensOf(selector: string): Tokens {
  const start = css.indexOf(`${selector} {`)
  if (start < 0) throw new Error(`no rule ${selector}`)
  const body = css.slice(start, css.indexOf('}', start))
  return Object.fromEntries([...body.matchAll(/--color-([a-z-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]))
}

const THEMES: Record<string, Tokens> = {
  light: tokensOf(':root'),
  dark: tokensOf("[data-theme='dark']"),
}

// A background token, or one at an opacity over the surface it lies on ("accent/15").
function background(tokens: Tokens, name: string): Color {
  const [token, percent] = name.split('/')
  const colour = new Color(tokens[token])
  if (!percent) return colour
  return new Color(tokens.surface).mix(colour, Number(percent) / 100, { space: 'srgb' })
}

// Foreground, background, and where the interface sets such text.
const TEXT_PAIRS: [string, string, string][] = [
  ['on-surface', 'surface', 'cards, dialogs, tables, fields'],
  ['on-surface', 'background', 'page titles on the page'],
  ['on-surface', 'surface-container-lowest', 'striped table rows'],
  ['on-surface', 'surface-container-low', 'top bar, sidebar, table headers'],
  ['on-surface', 'surface-container', 'tonal buttons, filled fields, rows under the pointer'],
  ['on-surface', 'surface-container-high', 'the active sidebar link, a tonal button under the pointer'],
  ['on-surface', 'surface-container-highest', 'a tonal button pressed'],
  ['on-surface', 'accent/15', 'the chosen customer'],
  ['on-surface', 'accent/10', 'the highlighted product suggestion'],
  ['on-surface', 'primary/10', 'the highlighted table row'],
  ['on-surface-variant', 'surface', 'secondary lines, labels, text buttons'],
  ['on-surface-variant', 'background', 'subtitles on the page'],
  ['on-surface-variant', 'surface-container-lowest', 'striped table rows'],
  ['on-surface-variant', 'surface-container-low', 'table headers, sidebar links'],
  ['on-surface-variant', 'surface-container', 'a text button under the pointer, the security rows'],
  ['on-surface-variant', 'surface-container-high', 'the default badge, a text button pressed'],
  ['on-surface-variant', 'accent/15', 'the chosen customer'],
  ['on-surface-variant', 'accent/10', 'the highlighted product suggestion'],
  ['on-surface-accent', 'surface', 'links, the notes toggle, a focused field label'],
  ['on-surface-accent', 'surface-container-low', 'the active tab of the tab bar'],
  ['on-surface-accent', 'surface-container', 'a focused filled field label'],
  ['primary', 'surface', 'prices of the products list, the welcome subtitle'],
  ['primary', 'primary/10', 'initials on the dashboard'],
  ['on-primary', 'primary', 'the onboarding stepper'],
  ['on-accent', 'accent', 'filled buttons'],
  ['on-accent', 'accent-hover', 'filled buttons under the pointer'],
  ['on-accent', 'accent-active', 'filled buttons pressed'],
  ['on-accent-container', 'accent-container', 'the active item of the More sheet'],
  ['on-error', 'error', 'danger buttons'],
  ['on-error', 'error-hover', 'danger buttons under the pointer'],
  ['success', 'success-container', 'badges'],
  ['warning', 'warning-container', 'badges, the locked and payment notices'],
  ['error', 'error-container', 'badges, the notice of a failed save'],
  ['info', 'info-container', 'badges'],
  ['error', 'surface', 'field messages, refusals, delete actions'],
  ['error', 'surface-container', 'a delete action under the pointer'],
  ['error', 'surface-container-high', 'a delete action pressed'],
  ['warning', 'surface', 'an expired quote date in the list'],
  ['warning', 'surface-container-lowest', 'an expired quote date in a striped row'],
  ['warning', 'surface-container', 'an expired quote date in a row under the pointer'],
]

describe.each(Object.keys(THEMES))('%s theme', (theme) => {
  const tokens = THEMES[theme]
  test.each(TEXT_PAIRS)('%s on %s (%s)', (fg, bg) => {
    expect(tokens[fg], fg).toBeDefined()
    expect(tokens[bg.split('/')[0]], bg).toBeDefined()
    const ratio = new Color(tokens[fg]).contrast(background(tokens, bg), 'WCAG21')
    expect(Math.round(ratio * 100) / 100).toBeGreaterThanOrEqual(4.5)
  })
})

test('before the interface sets the theme, a dark system gets the dark theme token for token', () => {
  expect(tokensOf(":root:not([data-theme='light'])")).toEqual(THEMES.dark)
})
