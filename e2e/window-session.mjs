// The test build of the window shell under a private Xvfb, driven by WebKitWebDriver, on a data
// folder of its own, signed in as user 1 (what onboarding and an unlock leave behind).
import { execFile, spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { promisify } from 'node:util'
import { PNG } from 'pngjs'
import { until } from './harness.mjs'
import { WINDOW_CALL } from './window-call.mjs'
import { startXvfb } from './xvfb.mjs'

const build = resolve(process.env.VELMORA_BUILD ?? 'build')

export function freePort() {
  return new Promise((ok) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => ok(port))
    })
  })
}

// A PNG read for its pixels: `at(x, y)` answers [r, g, b].
export function pixels(buffer) {
  const png = PNG.sync.read(buffer)
  return {
    width: png.width,
    height: png.height,
    at(x, y) {
      const i = (png.width * y + x) * 4
      return [png.data[i], png.data[i + 1], png.data[i + 2]]
    },
  }
}

/** One WebDriver command against the driver at `base`; its value, or an error naming the command. */
export async function driverCall(base, method, path, body) {
  const r = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(30000),
  })
  const json = await r.json()
  if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`)
  return json.value
}

const groupAlive = (group) => {
  try {
    process.kill(-group, 0)
    return true
  } catch {
    return false
  }
}

/** WebKitWebDriver on `port`, in a process group of its own with the windows it starts. Ending it
 *  gives a closed window the time to end as it does (its web storage is written as it ends), and
 *  then ends whatever of the group is left, such as a window that hung before it could close. */
export function startDriver(port, env, stdio = ['ignore', 'ignore', 'inherit']) {
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env, stdio, detached: true })
  const group = driver.pid
  return {
    process: driver,
    async stop() {
      if (driver.exitCode === null && driver.signalCode === null) {
        const done = new Promise((ok) => driver.once('exit', ok))
        driver.kill('SIGTERM')
        await done
      }
      await until(() => !groupAlive(group), 'the window to end', { deadline: 15_000 }).catch(() => {})
      if (groupAlive(group)) process.kill(-group, 'SIGKILL')
    },
  }
}

export async function openWindowSession() {
  const xvfb = await startXvfb()
  const dataDir = mkdtempSync(join(tmpdir(), 'velmora-window-'))
  const port = await freePort()
  const base = `http://127.0.0.1:${port}`
  const driver = startDriver(port, { ...process.env, ...xvfb.env })
  const wd = (method, path, body) => driverCall(base, method, path, body)
  await until(() => fetch(base + '/status').then(() => true, () => false), 'WebKitWebDriver to answer')
  const { sessionId } = await wd('POST', '/session', {
    capabilities: {
      alwaysMatch: {
        'webkitgtk:browserOptions': { binary: join(build, 'velmora-shell-test'), args: ['--automation', '--data-dir', dataDir] },
      },
    },
  })
  const at = (path) => `/session/${sessionId}${path}`
  let stopped = false
  const session = {
    wd,
    exec: (script, args = []) => wd('POST', at('/execute/sync'), { script, args }),
    holds: (script, what = script) => until(() => session.exec(script), what),
    async call(cmd, args = {}) {
      const { ok, err } = await wd('POST', at('/execute/async'), {
        script: `const done = arguments[arguments.length - 1];${WINDOW_CALL} command(arguments[0], arguments[1]).then(done)`,
        args: [cmd, args],
      })
      if (err !== undefined) throw new Error(`${cmd}: ${err}`)
      return ok
    },
    url: () => wd('GET', at('/url')),
    go: (path) => wd('POST', at('/url'), { url: `velmora://localhost${path}` }),
    element: async (css) => Object.values(await wd('POST', at('/element'), { using: 'css selector', value: css }))[0],
    click: async (css) => wd('POST', at(`/element/${await session.element(css)}/click`), {}),
    // Keys as the user presses them, to whatever has focus (WebDriver key codes: Tab is \uE004).
    keys: (...values) =>
      wd('POST', at('/actions'), {
        actions: [
          {
            type: 'key',
            id: 'keyboard',
            actions: values.flatMap((v) =>
              typeof v === 'string'
                ? [...v].flatMap((c) => [{ type: 'keyDown', value: c }, { type: 'keyUp', value: c }])
                : [...v.map((c) => ({ type: 'keyDown', value: c })), ...[...v].reverse().map((c) => ({ type: 'keyUp', value: c }))],
            ),
          },
        ],
      }),
    resize: (width, height) => wd('POST', at('/window/rect'), { width, height }),
    // What the page shows (WebDriver's screenshot of the view).
    pageShot: async () => pixels(Buffer.from(await wd('GET', at('/screenshot')), 'base64')),
    // What the screen shows of the whole window, the shell's own widgets over the page included.
    async windowShot(file) {
      await promisify(execFile)(join(build, 'velmora-window-shot'), [file], { env: { ...process.env, ...xvfb.env } })
      return pixels(readFileSync(file))
    },
    dataDir,
    async signIn() {
      const password = 'secret1'
      const snapshot = await session.call('bridge:vault.initialize', { snapshotPath: join(dataDir, 'vault-password.hold'), password })
      await session.call('bridge:vault.create_client', { snapshot, client: 'auth' })
      await session.call('bridge:vault.save_store_record', {
        snapshot,
        client: 'auth',
        key: 'user_password',
        value: [...password].map((c) => c.charCodeAt(0)),
      })
      await session.call('bridge:vault.save', { snapshot })
      await session.call('derive_and_set_encryption_key', { password })
      const db = await session.call('bridge:sql.load', { db: 'sqlite:invoice.db' })
      session.sql = (query, values = []) => session.call('bridge:sql.execute', { db, query, values })
      const now = new Date().toISOString()
      await session.sql('INSERT INTO users (uuid, name, created_at, updated_at, onboarding_completed) VALUES (?, ?, ?, ?, 1)', [
        'user-1',
        'Ada',
        now,
        now,
      ])
      await session.exec(`localStorage.setItem('isAuthenticated', 'true'); localStorage.setItem('user', JSON.stringify({ id: 1, name: 'Ada' }))`)
    },
    /** Ends the window and the display; the data folder stays with `keepData`, for a next start. */
    async stop({ keepData = false } = {}) {
      if (!stopped) {
        stopped = true
        await wd('DELETE', at('')).catch(() => {})
      }
      await driver.stop()
      await xvfb.stop()
      if (!keepData) rmSync(dataDir, { recursive: true, force: true })
    },
  }
  await until(async () => (await session.url()).startsWith('velmora://localhost/'), 'the window to load its page')
  return session
}
