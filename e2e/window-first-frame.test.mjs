// The window shows the stored theme from its first frame: the page keeps the colour it gave the
// window in the settings file, and the shell paints it before the page has loaded, while the page
// lets it show through until it has set its theme.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { readFileSync, rmSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { promisify } from 'node:util'
import { until } from './harness.mjs'
import { openWindowSession } from './window-session.mjs'
import { startXvfb } from './xvfb.mjs'

const build = resolve(process.env.VELMORA_BUILD ?? 'build')
const COLOURS = { dark: [0x19, 0x19, 0x19], light: [0xff, 0xff, 0xff] }

// What the window shows from the moment it is on the screen until its page shows text.
async function framesOfAStart(dataDir) {
  const xvfb = await startXvfb()
  try {
    const { stdout } = await promisify(execFile)(
      join(build, 'velmora-window-shot'),
      ['--frames', '--', join(build, 'velmora-shell-test'), '--data-dir', dataDir],
      { env: { ...process.env, ...xvfb.env } },
    )
    return stdout
      .trim()
      .split('\n')
      .map((line) => {
        const [, ms, colour, text] = line.split(' ')
        return { ms: Number(ms), rgb: [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16)), text: text === '1' }
      })
  } finally {
    await xvfb.stop()
  }
}

for (const theme of ['dark', 'light']) {
  test(`a window last shown in the ${theme} theme starts in it, from its first frame on`, async () => {
    const w = await openWindowSession()
    const { dataDir } = w
    try {
      await w.signIn()
      await w.go('/settings')
      await w.holds(`return !!document.querySelector('[data-theme-choice="${theme}"]')`)
      await w.click(`[data-theme-choice="${theme}"]`)
      await w.holds(`return document.documentElement.dataset.theme === '${theme}'`)
      const kept = () => JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8')).window_background
      if (theme === 'dark') await until(() => kept() === '#191919', 'the dark colour kept in the settings file')
      await w.stop({ keepData: true })

      const frames = await framesOfAStart(dataDir)
      assert.ok(frames.at(-1).text, 'the page showed its text')
      for (const frame of frames) {
        // The paper texture of the page moves the mean by a few steps.
        const off = Math.max(...frame.rgb.map((c, i) => Math.abs(c - COLOURS[theme][i])))
        assert.ok(frame.text || off <= 8, `the frame at ${frame.ms} ms is rgb(${frame.rgb}), not the ${theme} background`)
      }
    } finally {
      await w.stop()
      rmSync(dataDir, { recursive: true, force: true })
    }
  })
}
