// Shared set-up for browser tests: the real dev host on a temporary data folder and Debian's
// Chromium driven by playwright-core. Chromium stays off the network.
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { after, before } from 'node:test'
import { chromium } from 'playwright-core'

export function devhostBinary() {
  return resolve(process.env.VELMORA_BUILD ?? 'build', 'velmora-devhost')
}

export async function startDevHost({ dataDir, biometric = 'scripted' } = {}) {
  const own = !dataDir
  dataDir ??= mkdtempSync(join(tmpdir(), 'velmora-e2e-'))
  const saveDir = mkdtempSync(join(tmpdir(), 'velmora-e2e-save-'))
  const child = spawn(devhostBinary(), ['--data-dir', dataDir, '--save-dir', saveDir, '--biometric', biometric], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  const first = await new Promise((ok, bad) => {
    createInterface({ input: child.stdout }).once('line', ok)
    child.once('exit', (code) => bad(new Error(`dev host exited with ${code}`)))
  })
  const [, url, token] = first.split(' ')
  async function call(cmd, args = {}) {
    const r = await fetch(`${url}/__bridge`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Velmora-Token': token },
      body: JSON.stringify({ cmd, args }),
    })
    const answer = await r.json()
    if ('err' in answer) throw new Error(answer.err)
    return answer.ok
  }
  return {
    url,
    token,
    dataDir,
    saveDir,
    call,
    async stop({ keepData = false } = {}) {
      if (child.exitCode === null) {
        const done = new Promise((ok) => child.once('exit', ok))
        child.kill('SIGTERM')
        await done
      }
      rmSync(saveDir, { recursive: true, force: true })
      if (own && !keepData) rmSync(dataDir, { recursive: true, force: true })
    },
  }
}

export const chromiumArgs = [
  '--headless=new',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-dev-shm-usage',
]

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs, headless: true })
}

const FAILURE_DEADLINE_MS = 60_000

// Waits until `check` (sync or async) answers something truthy, and answers that. For what sends
// no event a page could wait on (a file, the dev host's records), it asks again and again, ever
// less often; it fails with `what` only once the deadline has passed.
export async function until(check, what = 'the condition', { deadline = FAILURE_DEADLINE_MS } = {}) {
  const end = Date.now() + deadline
  for (let pause = 5; ; pause = Math.min(pause * 2, 250)) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`)
    await new Promise((ok) => setTimeout(ok, pause))
  }
}

export const waitForFile = (file) => until(() => existsSync(file), `the file ${file}`)

// A page that records console errors, page errors and requests that leave the origin.
export async function openPage(browser, host, { width = 1200, height = 800, colorScheme = 'light', locale = 'en-US' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme, locale })
  // The dev host answers no route without its token; the page's own bridge calls send it too.
  await context.addCookies([{ name: 'velmora-devhost-token', value: host.token, url: host.url }])
  // A deadline for a condition that never comes, not a wait: a loaded machine may be slow.
  context.setDefaultTimeout(FAILURE_DEADLINE_MS)
  const page = await context.newPage()
  const problems = { consoleErrors: [], pageErrors: [], foreignRequests: [] }
  page.on('console', (m) => m.type() === 'error' && problems.consoleErrors.push(m.text()))
  page.on('pageerror', (e) => problems.pageErrors.push(String(e)))
  page.on('request', (r) => {
    const u = r.url()
    if (!u.startsWith(host.url) && !u.startsWith('data:') && !u.startsWith('blob:')) problems.foreignRequests.push(u)
  })
  return { context, page, problems }
}

// What a finished unlock leaves behind: a password vault on disk holding the password, and the
// data key derived in the core.
export async function seedPasswordVault(host, password) {
  const snapshot = await host.call('bridge:vault.initialize', {
    snapshotPath: join(host.dataDir, 'vault-password.hold'),
    password,
  })
  await host.call('bridge:vault.create_client', { snapshot, client: 'auth' })
  await host.call('bridge:vault.save_store_record', {
    snapshot,
    client: 'auth',
    key: 'user_password',
    value: [...password].map((c) => c.charCodeAt(0)),
  })
  await host.call('bridge:vault.save', { snapshot })
  await host.call('derive_and_set_encryption_key', { password })
}

// An init script that collects policy violations from the first script on (read window.__csp).
export function recordCspViolations() {
  window.__csp = []
  document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`))
}

/** Runs SQL on an open database of the core: SELECTs read, everything else executes. */
export function sqlRunner(host, db) {
  return (query, values = []) =>
    host.call(query.trimStart().startsWith('SELECT') ? 'bridge:sql.select' : 'bridge:sql.execute', { db, query, values })
}

// What onboarding and an unlock leave behind for the document editors: a password vault, the data
// key in the core, user 1 and the company's details.
export async function seedUserAndCompany(host, { password, userName, iban }) {
  await seedPasswordVault(host, password)
  const db = await host.call('bridge:sql.load', { db: 'sqlite:invoice.db' })
  const sql = sqlRunner(host, db)
  const now = new Date().toISOString()
  await sql(
    'INSERT INTO users (uuid, name, created_at, updated_at, onboarding_completed) VALUES (?, ?, ?, ?, 1)',
    ['user-1', userName, now, now],
  )
  await sql(
    `INSERT INTO company_info (uuid, user_id, company_name, contact_person, address, postal_code, city, country,
       vat_number, iban, bic, bank_name, tax_percentage, default_currency, created_at, updated_at)
     VALUES ('company-1', 1, 'Dvořák Consulting', 'Ada L.', 'Hauptstraße 1', '10115', 'Berlin', 'Germany',
       'DE123456789', ?, 'COBADEFFXXX', 'Testbank', 19, 'EUR', ?, ?)`,
    [iban, now, now],
  )
  return { db, sql }
}

// Puts entries into local storage before the page's first script runs, once per tab, so that a
// reload finds what the page itself stored since. Seeding from a loaded page instead races with
// that page's own start-up, which may redirect (a first run goes to onboarding) and sign out.
export async function seedStorage(page, entries) {
  await page.addInitScript((e) => {
    if (window !== window.top || sessionStorage.getItem('velmora-e2e-seeded')) return
    sessionStorage.setItem('velmora-e2e-seeded', '1')
    for (const [k, v] of Object.entries(e)) localStorage.setItem(k, v)
  }, entries)
}

/** Opens a page already signed in as the user (as a finished unlock leaves it), in the given
 *  interface language when one is given, then goes to the path. */
export async function openSignedIn(browser, host, user, path, { width = 1280, height = 900, locale } = {}) {
  const opened = await openPage(browser, host, { width, height })
  const { page } = opened
  await seedStorage(page, { isAuthenticated: 'true', user: JSON.stringify(user), ...(locale ? { locale } : {}) })
  await page.goto(host.url + path)
  return opened
}

export const SEEDED_USER = { id: 1, name: 'Ada Lovelace' }

/** For a whole test file: a dev host holding what onboarding and an unlock leave (user 1 and
 *  the company) and then what `seed` adds, a browser, and `open` for pages signed in as that
 *  user. The file's own rows go through `seed`: top-level hooks of one file do not wait for
 *  each other. */
export function useSeededHost({ biometric, seed } = {}) {
  const seeded = {}
  before(async () => {
    seeded.host = await startDevHost({ biometric })
    seeded.browser = await launchBrowser()
    ;({ sql: seeded.sql } = await seedUserAndCompany(seeded.host, {
      password: 'secret1',
      userName: SEEDED_USER.name,
      iban: 'DE89370400440532013000',
    }))
    await seed?.(seeded)
  })
  after(async () => {
    await seeded.browser?.close()
    await seeded.host?.stop()
  })
  seeded.open = (path, options) => openSignedIn(seeded.browser, seeded.host, SEEDED_USER, path, options)
  return seeded
}

/** Runs SQL on the host's database file as another program would (sqlite3): for what the page
 *  may not do itself, such as a trigger that stands in for a failing write. */
export function sqlInFile(host, statement) {
  execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 10000', join(host.dataDir, 'invoice.db'), statement])
}

/** The local calendar day, offset by whole days, as the date inputs show it (YYYY-MM-DD). */
export function localDay(offset = 0) {
  const d = new Date()
  d.setDate(d.getDate() + offset)
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`
}

export const pathOf = (page) => new URL(page.url()).pathname
