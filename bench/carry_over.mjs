// A password change over many customers, as a user makes it in the real window (the shell's test
// build under Xvfb, driven by WebKitWebDriver): from the click on "Change" to the notice that the
// password changed. Every customer's five protected fields are decrypted under the old key and
// encrypted under the new one, and the customers are written in one transaction with their
// outbox rows. The bare side does the same work in one process with nothing in between
// (bench/carry_over_bare.cpp): the same number of AES-256-GCM decryptions and encryptions
// (OpenSSL) and one SQLite transaction of the same statements, on a copy of the same database.
// The two sides alternate round by round.
//
//   node bench/carry_over.mjs [--customers N] [--rounds N] [--chromium]      (after make build)
//
// --chromium times the same change in Chromium over the dev host as well. Prints each side's
// median with min and max, and last the median ratio with min and max.
import { spawn, spawnSync } from 'node:child_process'
import { createCipheriv, randomBytes } from 'node:crypto'
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { launchBrowser, openPage, seedPasswordVault, startDevHost } from '../e2e/harness.mjs'
import { WINDOW_CALL } from '../e2e/window-call.mjs'
import { startXvfb } from '../e2e/xvfb.mjs'

const args = process.argv.slice(2)
const option = (name, fallback) => Number(args[args.indexOf(name) + 1]) || fallback
const CUSTOMERS = option('--customers', 10000)
const ROUNDS = option('--rounds', 5)
const CHROMIUM = args.includes('--chromium')
const FIELDS = ['name', 'address', 'postal_code', 'city', 'country']
const PASSWORDS = ['bench-password-1', 'bench-password-2']
const USER = { id: 1, name: 'Owner' }

const log = (...a) => console.error(...a)
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const range = (xs, digits = 0) => `${median(xs).toFixed(digits)} (min ${Math.min(...xs).toFixed(digits)}, max ${Math.max(...xs).toFixed(digits)})`

const plainOf = (i) => [`Kundin ${i} Dvořák GmbH`, `Hauptstraße ${i % 300}`, String(1000 + (i % 9000)), 'Graz', 'Österreich']

// ---------------------------------------------------------------- the data set

async function buildDataset() {
  const dataDir = mkdtempSync(join(tmpdir(), 'velmora-carry-'))
  const host = await startDevHost({ dataDir })
  try {
    await host.call('bridge:devhost.biometric', { available: false, type: 0 })
    await seedPasswordVault(host, PASSWORDS[0])
    const db = await host.call('bridge:sql.load', { db: 'sqlite:invoice.db' })
    const store = await host.call('bridge:store.load', { path: 'settings.json' })
    await host.call('bridge:store.set', { rid: store, key: 'enabled_auth_modes', value: ['password'] })
    await host.call('bridge:store.set', { rid: store, key: 'vault_initialized', value: true })
    const now = new Date().toISOString()
    await host.call('bridge:sql.execute', {
      db,
      query: 'INSERT INTO users (uuid, name, created_at, updated_at, onboarding_completed) VALUES (?, ?, ?, ?, 1)',
      values: ['user-1', USER.name, now, now],
    })
    const plain = Array.from({ length: CUSTOMERS }, (_, i) => plainOf(i)).flat()
    const sealed = []
    for (let i = 0; i < plain.length; i += 5000) {
      for (const a of await host.call('encrypt_data_batch', { plaintexts: plain.slice(i, i + 5000) })) sealed.push(a.ok)
    }
    await host.call('bridge:sql.batch', {
      db,
      statements: Array.from({ length: CUSTOMERS }, (_, i) => ({
        query: `INSERT INTO customers (uuid, ${FIELDS.join(', ')}, email, phone, company_name, created_by, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?)`,
        values: [`customer-${i}`, ...sealed.slice(i * 5, i * 5 + 5), `k${i}@example.com`, '+43 316 1234', `Firma ${i}`, now, now],
      })),
    })
    await host.call('bridge:sql.execute', { db, query: 'PRAGMA wal_checkpoint(TRUNCATE)' })
  } finally {
    await host.stop({ keepData: true })
  }
  return dataDir
}

// ---------------------------------------------------------------- the bare side

const seal = (key, text) => {
  const nonce = randomBytes(12)
  const c = createCipheriv('aes-256-gcm', key, nonce)
  const body = Buffer.concat([c.update(text, 'utf8'), c.final()])
  return Buffer.concat([nonce, body, c.getAuthTag()]).toString('base64')
}
const literal = (v) => (v === null ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replaceAll("'", "''")}'`)

function sqlite3(db, script) {
  const r = spawnSync('sqlite3', ['-bail', db], { input: script, encoding: 'utf8', maxBuffer: 1 << 30 })
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`)
  return r.stdout
}

/** The same database with the fields sealed under a key of this process, carried over from one
 *  key to the other by bench/carry_over_bare.cpp, which times itself. */
function bareSide(dataDir) {
  const build = resolve(process.env.VELMORA_BUILD ?? 'build')
  const made = spawnSync('cmake', ['--build', build, '--target', 'bench_carry_over_bare'], { encoding: 'utf8' })
  if (made.status !== 0) throw new Error(`building bench_carry_over_bare: ${made.stdout}${made.stderr}`)
  const folder = mkdtempSync(join(tmpdir(), 'velmora-carry-bare-'))
  const db = join(folder, 'invoice.db')
  copyFileSync(join(dataDir, 'invoice.db'), db)
  const keys = [randomBytes(32), randomBytes(32)]
  const lines = ['BEGIN IMMEDIATE;']
  for (let i = 0; i < CUSTOMERS; i++) {
    lines.push(`UPDATE customers SET ${FIELDS.map((f, k) => `${f} = ${literal(seal(keys[0], plainOf(i)[k]))}`).join(', ')} WHERE id = ${i + 1};`)
  }
  lines.push('COMMIT;')
  sqlite3(db, lines.join('\n'))
  let round = 0
  return {
    /** One carry-over from the key of the last round to the other one; its milliseconds. */
    run() {
      const [from, to] = round++ % 2 === 0 ? keys : [keys[1], keys[0]]
      const r = spawnSync(join(build, 'bench_carry_over_bare'), [db, from.toString('hex'), to.toString('hex')], { encoding: 'utf8' })
      if (r.status !== 0) throw new Error(`bench_carry_over_bare failed: ${r.stderr}`)
      return Number(r.stdout)
    },
    cleanup: () => rmSync(folder, { recursive: true, force: true }),
  }
}

// ---------------------------------------------------------------- our side

// In the page: from the click on "Change" to the notice, in the page's own clock.
const CHANGE = (from, to) => String.raw`
  const $ = (s) => document.querySelector(s)
  const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()))
  const until = async (test) => { for (let i = 0; ; i++) { const v = test(); if (v) return v; if (i > 20000) throw new Error('timed out'); await frame() } }
  await until(() => $('[data-view="SettingsView"][data-loaded="true"] [data-card="security"] [data-test="change-password"]:not([disabled])')).then((b) => b.click())
  const type = async (name, value) => {
    const input = await until(() => $('[role="dialog"] input[name="' + name + '"]'))
    input.value = value
    input.dispatchEvent(new Event('input'))
  }
  await type('changeCurrentPassword', ${JSON.stringify(from)})
  await type('changeNewPassword', ${JSON.stringify(to)})
  await type('changeConfirmPassword', ${JSON.stringify(to)})
  const confirm = await until(() => $('[role="dialog"] [data-dialog-confirm]:not([disabled])'))
  const t0 = performance.now()
  confirm.click()
  const outcome = await until(() => $('.snackbar[data-type="success"], .snackbar[data-type="error"]'))
  const ms = performance.now() - t0
  if (outcome.dataset.type !== 'success' || !outcome.textContent.includes('Password changed successfully')) throw new Error(outcome.textContent)
  return ms
`

function freePort() {
  return new Promise((ok) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => ok(port))
    })
  })
}

async function realWindow(dataDir, password) {
  const xvfb = await startXvfb()
  const port = await freePort()
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore' })
  try {
    return await windowSession(dataDir, password, port, driver, xvfb)
  } catch (e) {
    driver.kill('SIGTERM')
    await xvfb.stop()
    throw e
  }
}

async function windowSession(dataDir, password, port, driver, xvfb) {
  const base = `http://127.0.0.1:${port}`
  for (let i = 0; i < 100; i++) {
    try {
      await fetch(base + '/status')
      break
    } catch {
      await new Promise((ok) => setTimeout(ok, 100))
    }
  }
  async function wd(method, path, body) {
    const r = await fetch(base + path, { method, headers: { 'Content-Type': 'application/json' }, body: body ? JSON.stringify(body) : undefined, signal: AbortSignal.timeout(300000) })
    const json = await r.json()
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`)
    return json.value
  }
  const binary = resolve(process.env.VELMORA_BUILD ?? 'build', 'velmora-shell-test')
  const { sessionId } = await wd('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', '--data-dir', dataDir] } } },
  })
  await wd('POST', `/session/${sessionId}/timeouts`, { script: 300000, pageLoad: 300000 })
  const answer = async (body) => {
    const v = await wd('POST', `/session/${sessionId}/execute/async`, {
      script: `const done = arguments[arguments.length - 1]; (async () => { ${body} })().then(done, (e) => done({ error: String(e) }))`,
      args: [],
    })
    if (v && typeof v === 'object' && 'error' in v) throw new Error(v.error)
    return v
  }
  // A navigation is in once the window shows its address; a script run before would meet the
  // page that goes.
  const at = async (test) => {
    for (let pause = 10; !test(await wd('GET', `/session/${sessionId}/url`)); pause = Math.min(pause * 2, 200)) await new Promise((ok) => setTimeout(ok, pause))
  }
  const goto = async (path) => {
    await wd('POST', `/session/${sessionId}/url`, { url: `velmora://localhost${path}` })
    await at((url) => url === `velmora://localhost${path}`)
  }
  await at((url) => url.startsWith('velmora://'))
  // Signed in as an unlock leaves it: the data key of the first password in the core.
  await answer(`${WINDOW_CALL}
    const a = await command('derive_and_set_encryption_key', { password: ${JSON.stringify(password)} })
    if (a.err) throw a.err
    localStorage.setItem('isAuthenticated', 'true')
    localStorage.setItem('user', ${JSON.stringify(JSON.stringify(USER))})`)
  return {
    name: 'real window',
    async change(from, to) {
      await goto('/settings')
      try {
        return await answer(CHANGE(from, to))
      } catch (e) {
        if (process.env.BENCH_DEBUG) {
          const shot = await wd('GET', `/session/${sessionId}/screenshot`)
          writeFileSync(join(tmpdir(), 'velmora-carry-window.png'), Buffer.from(shot, 'base64'))
          log('    at', await wd('GET', `/session/${sessionId}/url`), 'screenshot in', join(tmpdir(), 'velmora-carry-window.png'))
        }
        throw e
      }
    },
    async close() {
      await answer("localStorage.removeItem('isAuthenticated'); localStorage.removeItem('user')").catch(() => {})
      await wd('DELETE', `/session/${sessionId}`).catch(() => {})
      if (driver.exitCode === null) {
        const gone = new Promise((ok) => driver.once('exit', ok))
        driver.kill('SIGTERM')
        await gone
      }
      await xvfb.stop()
    },
  }
}

async function chromium(dataDir, password) {
  const host = await startDevHost({ dataDir })
  await host.call('derive_and_set_encryption_key', { password })
  const browser = await launchBrowser()
  const { page, context } = await openPage(browser, host)
  await page.addInitScript((user) => {
    localStorage.setItem('isAuthenticated', 'true')
    localStorage.setItem('user', user)
  }, JSON.stringify(USER))
  return {
    name: 'Chromium over the dev host',
    async change(from, to) {
      await page.goto(host.url + '/settings')
      return page.evaluate(`(async () => { ${CHANGE(from, to)} })()`)
    },
    async close() {
      await context.close()
      await browser.close()
      await host.stop({ keepData: true })
    },
  }
}

// ---------------------------------------------------------------- rounds

log(`building ${CUSTOMERS} customers ...`)
const dataDir = await buildDataset()
const bare = bareSide(dataDir)
let current = PASSWORDS[0]
let side = null
try {
  for (const open of [realWindow, ...(CHROMIUM ? [chromium] : [])]) {
    side = await open(dataDir, current)
    const ours = []
    const theirs = []
    for (let round = 0; round < ROUNDS; round++) {
      const [from, to] = current === PASSWORDS[0] ? PASSWORDS : [PASSWORDS[1], PASSWORDS[0]]
      // Alternate which side goes first, so neither always meets a warmer machine.
      if (round % 2 === 0) {
        ours.push(await side.change(from, to))
        theirs.push(bare.run())
      } else {
        theirs.push(bare.run())
        ours.push(await side.change(from, to))
      }
      current = to
      log(`  ${side.name}, round ${round + 1}: ${ours.at(-1).toFixed(0)} ms, bare ${theirs.at(-1).toFixed(0)} ms`)
    }
    const ratios = ours.map((o, i) => o / theirs[i])
    console.log(`${side.name}: password change over ${CUSTOMERS} customers ${range(ours)} ms; bare ${range(theirs)} ms`)
    console.log(`${side.name}: ours / bare = ${range(ratios, 2)}`)
    await side.close()
    side = null
  }
} finally {
  await side?.close().catch(() => {})
  bare.cleanup()
  rmSync(dataDir, { recursive: true, force: true })
}
