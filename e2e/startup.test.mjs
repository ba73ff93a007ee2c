// The application's start when it cannot run: the data folder opens beside the window's creation,
// and its failure is still the one told, with the display or without, and no window shows.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { startXvfb } from './xvfb.mjs'

const binary = join(resolve(process.env.VELMORA_BUILD ?? 'build'), 'velmora-invoice')
const PREFIX = 'error while running Velmora Invoice application: '
let xvfb, work

before(async () => {
  xvfb = await startXvfb()
  work = mkdtempSync(join(tmpdir(), 'velmora-startup-'))
})
after(async () => {
  await xvfb?.stop()
  if (work) rmSync(work, { recursive: true, force: true })
})

// Runs the application to its end; a start that gets as far as its window is ended after a while
// and shows as a kill.
function start({ display, dataHome }) {
  const env = { ...process.env, HOME: work, XDG_DATA_HOME: dataHome, XDG_CACHE_HOME: join(work, 'cache') }
  delete env.DISPLAY
  delete env.WAYLAND_DISPLAY
  if (display) env.DISPLAY = display
  return new Promise((ok) =>
    execFile(binary, [], { env, timeout: 60_000 }, (error, stdout, stderr) =>
      ok({ status: error?.code ?? 0, signal: error?.signal ?? null, stderr }),
    ),
  )
}

describe('a start that cannot run', () => {
  test('tells why, the data folder before the display', async (t) => {
    // A file where the data folder's parent should be: the database cannot be made.
    const blocked = join(work, 'blocked')
    writeFileSync(blocked, '')
    const usable = join(work, 'data')
    mkdirSync(usable)
    const cases = [
      { name: 'no display, no data folder', display: null, dataHome: blocked, says: /^sql: failed to create .*Not a directory$/ },
      { name: 'a display, no data folder', display: xvfb.display, dataHome: blocked, says: /^sql: failed to create .*Not a directory$/ },
      { name: 'no display, a data folder', display: null, dataHome: usable, says: /^cannot open display$/ },
    ]
    for (const c of cases)
      await t.test(c.name, async () => {
        const { status, signal, stderr } = await start(c)
        assert.equal(signal, null, 'the process ends by itself')
        assert.equal(status, 101)
        const lines = stderr.split('\n').filter((l) => l.startsWith(PREFIX))
        assert.equal(lines.length, 1, stderr)
        assert.match(lines[0].slice(PREFIX.length), c.says)
      })
  })
})
