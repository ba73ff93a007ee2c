// A business with ten years of invoices: builds the data set (bench/scale/dataset.mjs) in a
// temporary folder and times every target through the dev host in Chromium, and in the real
// window (the shell's test build under Xvfb, driven by WebKitWebDriver) where it can. Each
// figure is set against the sqlite3 tool running the same SQL statements the screen sent,
// captured from the page's bridge calls, alternating the two sides round by round.
//
//   node bench/scale.mjs [--rounds N] [--no-chromium] [--no-window] [--memory-only]
//                        [--keep | --data DIR] [--shots DIR]                    (after make build)
//
// --keep leaves the data folder (and its data key, bench-key) behind; --data DIR runs on such a
// folder again instead of building the data set anew. --shots DIR saves a screenshot of every list
// in the middle of its loaded rows and at their end, for a look at the drawn rows.
//
// Prints one line per target: our median with min and max, the sqlite3 median, and the median
// ratio with min and max; the web process's memory last.
//
// Memory is that of the web process: the renderer for Chromium, WebKitWebProcess for the real
// window; the dev host and WebKit's network process are not part of it. Each figure is given as
// RSS and as PSS. RSS counts every shared library page in full in every process that maps it
// (WebKit's and GTK's libraries are some 100 MB of it); PSS splits a shared page among the
// processes that map it, so the processes' PSS add up to what they take from the machine. The
// 300 MB limit is compared with PSS; USS (the pages of the process alone) is printed beside it.
// The peak is the highest PSS seen by a sampler every 100 ms over the session, and the kernel's
// RSS high-water mark. In Chromium a last figure follows a full collection forced at the end.
import { spawn, spawnSync } from 'node:child_process'
import { randomUUID } from 'node:crypto'
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { launchBrowser, openPage, seedPasswordVault, startDevHost } from '../e2e/harness.mjs'
import { WINDOW_CALL } from '../e2e/window-call.mjs'
import { startXvfb } from '../e2e/xvfb.mjs'
import { buildDataset, customerPlain, SIZES } from './scale/dataset.mjs'
import { pageCall } from './scale/page.mjs'

const args = process.argv.slice(2)
const ROUNDS = Number(args[args.indexOf('--rounds') + 1]) || 5
const WINDOW = !args.includes('--no-window')
const CHROMIUM = !args.includes('--no-chromium')
const KEEP = args.includes('--keep')
const DATA = args.includes('--data') ? resolve(args[args.indexOf('--data') + 1]) : null
const SHOTS = args.includes('--shots') ? resolve(args[args.indexOf('--shots') + 1]) : null
const RANGES = ['all_time', 'last_7_days', 'last_14_days', 'last_30_days', 'current_month', 'last_month', 'current_quarter', 'current_year', 'last_year']
const USER = { id: 1, name: 'Owner' }
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

const log = (...a) => console.error(...a)
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const ms = (x) => `${x.toFixed(1)} ms`

// ---------------------------------------------------------------- the same statements in sqlite3

function literal(v) {
  if (v === null || v === undefined) return 'NULL'
  if (typeof v === 'boolean') return v ? '1' : '0'
  if (typeof v === 'number') return String(v)
  return `'${String(v).replaceAll("'", "''")}'`
}

// Binds the values into the text the way the bridge binds them, skipping quoted parts.
function bound(query, values = []) {
  let out = ''
  let quote = null
  let n = 0
  for (const ch of query) {
    if (quote) {
      out += ch
      if (ch === quote) quote = null
    } else if (ch === "'" || ch === '"') {
      quote = ch
      out += ch
    } else if (ch === '?') out += literal(values[n++])
    else out += ch
  }
  return out.trim().replace(/;$/, '') + ';'
}

/** The SQL of the bridge calls, as one sqlite3 script; `swap` maps values to others. */
function scriptOf(calls, swap = (v) => v) {
  const lines = ['.timeout 5000', '.output /dev/null', 'PRAGMA foreign_keys = ON;']
  for (const { cmd, args: a } of calls) {
    if (cmd === 'bridge:sql.select' || cmd === 'bridge:sql.execute') lines.push(bound(a.query, (a.values ?? []).map(swap)))
    else if (cmd === 'bridge:sql.batch') {
      // As the bridge runs a batch: the write lock first, so that a write of the page still
      // committing is waited for instead of failing the transaction part-way.
      lines.push('BEGIN IMMEDIATE;')
      for (const s of a.statements) lines.push(bound(s.query, (s.values ?? []).map(swap)))
      lines.push('COMMIT;')
    }
  }
  return lines.join('\n')
}

function sqlite3(db, script) {
  const t0 = process.hrtime.bigint()
  const r = spawnSync('sqlite3', ['-bail', db], { input: script, encoding: 'utf8' })
  const t = Number(process.hrtime.bigint() - t0) / 1e6
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`)
  return t
}

// ---------------------------------------------------------------- processes

const rssPeakMb = (pid) => statusMb(pid, 'VmHWM')

function statusMb(pid, field) {
  try {
    const m = new RegExp(`${field}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))
    return m ? Number(m[1]) / 1024 : 0
  } catch {
    return 0
  }
}

/** Rss, Pss and Uss (private pages) of a process in MB, from its smaps rollup. */
function smapsMb(pid) {
  const out = { rss: 0, pss: 0, uss: 0 }
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8')
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0) / 1024
    out.rss = field('Rss')
    out.pss = field('Pss')
    out.uss = field('Private_Clean') + field('Private_Dirty')
  } catch {
    // gone meanwhile
  }
  return out
}

/** The page's web process: of the candidates, the one that takes the most (Chromium keeps a
 *  spare renderer or two beside the page's). */
function memoryOf(pids) {
  let top = { rss: 0, pss: 0, uss: 0, pid: 0 }
  for (const pid of pids) {
    const m = smapsMb(pid)
    if (m.pss > top.pss) top = { ...m, pid }
  }
  return top
}

function descendants(root) {
  const parent = new Map()
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8')
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]))
    } catch {
      // gone meanwhile
    }
  }
  const out = []
  for (const pid of parent.keys()) {
    for (let p = parent.get(pid); p; p = parent.get(p)) {
      if (p === root) {
        out.push(pid)
        break
      }
    }
  }
  return out
}

const cmdline = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ')
  } catch {
    return ''
  }
}

function freePort() {
  return new Promise((ok) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => ok(port))
    })
  })
}

// ---------------------------------------------------------------- the two pages

/** Chromium over the dev host; records the bridge calls each action sends. */
async function chromiumPage(browser, host, width, height) {
  const { page, context } = await openPage(browser, host, { width, height })
  const calls = []
  page.on('request', (r) => {
    if (r.url().endsWith('/__bridge')) calls.push(JSON.parse(r.postData()))
  })
  await page.goto(host.url + '/auth')
  await page.evaluate((u) => {
    localStorage.setItem('isAuthenticated', 'true')
    localStorage.setItem('user', JSON.stringify(u))
  }, USER)
  return {
    name: `Chromium ${width}x${height}`,
    webProcesses: () => descendants(process.pid).filter((p) => cmdline(p).includes('--type=renderer')),
    async goto(path) {
      await page.goto(host.url + path)
      await this.run('ready()')
    },
    async run(call) {
      calls.length = 0
      return page.evaluate(`(async () => { ${pageCall(call)} })()`)
    },
    calls: () => calls.slice(),
    // A full collection of the script and DOM heaps, as the engine would run one sooner or later.
    async collect() {
      const cdp = await context.newCDPSession(page)
      await cdp.send('HeapProfiler.collectGarbage')
      await cdp.detach()
    },
    shot: (file) => page.screenshot({ path: file }),
    close: () => context.close(),
  }
}

/** The real window: the shell's test build under Xvfb, driven by WebKitWebDriver. */
async function realWindow(dataDir, key) {
  const xvfb = await startXvfb()
  const port = await freePort()
  const base = `http://127.0.0.1:${port}`
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore' })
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
  const script = (body) => wd('POST', `/session/${sessionId}/execute/async`, { script: `const done = arguments[arguments.length - 1]; (async () => { ${body} })().then(done, (e) => done({ error: String(e) }))`, args: [] })
  for (let i = 0; i < 100 && !(await wd('GET', `/session/${sessionId}/url`)).startsWith('velmora://'); i++) await new Promise((ok) => setTimeout(ok, 100))
  const answer = async (body) => {
    const v = await script(body)
    if (v && typeof v === 'object' && 'error' in v) throw new Error(v.error)
    return v
  }
  // The page reaches the core through the shell's bridge script, as the interface does.
  await answer(`${WINDOW_CALL}
    const answer = await command('set_encryption_key', { keyBase64: ${JSON.stringify(key)} })
    if (answer.err) throw answer.err
    localStorage.setItem('isAuthenticated', 'true')
    localStorage.setItem('user', ${JSON.stringify(JSON.stringify(USER))})`)
  return {
    name: 'real window 1200x800',
    async goto(path) {
      await wd('POST', `/session/${sessionId}/url`, { url: `velmora://localhost${path}` })
      try {
        await answer(pageCall('ready()'))
      } catch (e) {
        if (process.env.BENCH_DEBUG) {
          const shot = await wd('GET', `/session/${sessionId}/screenshot`)
          writeFileSync(join(tmpdir(), 'velmora-scale-window.png'), Buffer.from(shot, 'base64'))
          log('    at', await wd('GET', `/session/${sessionId}/url`), 'screenshot in', join(tmpdir(), 'velmora-scale-window.png'))
        }
        throw e
      }
    },
    run: (call) => answer(pageCall(call)),
    async shot(file) {
      // The driver's screenshot waits for a presentation of the page, which a page drawn on the
      // CPU and left idle may not make for a long time: the sitting goes on without it.
      const shot = wd('GET', `/session/${sessionId}/screenshot`).then((b) => writeFileSync(file, Buffer.from(b, 'base64')), () => 'late')
      let timer
      const late = new Promise((ok) => (timer = setTimeout(() => ok('late'), 30000)))
      if ((await Promise.race([shot, late])) === 'late') log(`    no screenshot for ${file}: the driver waited 30 s for the page`)
      clearTimeout(timer)
    },
    webProcesses: () => descendants(driver.pid).filter((p) => cmdline(p).includes('WebKitWebProcess')),
    async close() {
      // The test build keeps its page storage outside the data folder: leave nothing behind.
      await script("localStorage.removeItem('isAuthenticated'); localStorage.removeItem('user')").catch(() => {})
      await wd('DELETE', `/session/${sessionId}`).catch(() => {})
      driver.kill('SIGTERM')
      await xvfb.stop()
    },
  }
}

// ---------------------------------------------------------------- targets

const results = []

function report(target, limit, ours, bare) {
  const ratios = ours.map((o, i) => o / bare[i])
  results.push({ target, limit, ours: median(ours), min: Math.min(...ours), max: Math.max(...ours), bare: median(bare), ratio: median(ratios), rmin: Math.min(...ratios), rmax: Math.max(...ratios) })
  const r = results.at(-1)
  log(`  ${target}: ${ms(r.ours)} (sqlite3 ${ms(r.bare)})`)
}

/** Rounds of one action on one page, each followed by the same statements in sqlite3. */
async function measure(page, db, target, limit, before, call, { pick = (v) => v, swap } = {}) {
  const ours = []
  const bare = []
  for (let round = 0; round < ROUNDS; round++) {
    if (before) await before(round)
    const value = await page.run(typeof call === 'function' ? call(round) : call)
    const calls = page.calls ? page.calls() : capturedFor.get(target)
    if (page.calls) capturedFor.set(target, calls)
    ours.push(pick(value))
    // Without a Chromium run there are no statements to compare with.
    bare.push(calls ? sqlite3(db, scriptOf(calls, swap ? swap(value) : undefined)) : NaN)
  }
  report(`${page.name}: ${target}`, limit, ours, bare)
}

// The statements of each target as Chromium sent them; the real window sends the same ones.
const capturedFor = new Map()

/** One sitting without reloads, as a user works: every list, scrolled; searches; documents;
 *  the dashboard in every range. Answers the web process's memory after each step. */
async function session(page) {
  const steps = []
  const peak = { pss: 0, uss: 0, at: '' }
  let step = 'start'
  const note = (at) => {
    const m = memoryOf(page.webProcesses())
    if (m.pss > peak.pss) Object.assign(peak, { pss: m.pss, at })
    peak.uss = Math.max(peak.uss, m.uss)
    return m
  }
  const sample = (what) => {
    if (process.env.BENCH_DEBUG) log('   ', what)
    steps.push([what, note(what)])
  }
  // Between the steps, so that a peak inside one is seen too.
  const sampler = setInterval(() => note(step), 100)
  const wrapped = page.run
  page.run = (call) => {
    step = call
    return wrapped.call(page, call)
  }
  try {
    await sitting(page, sample)
  } finally {
    clearInterval(sampler)
    page.run = wrapped
  }
  const rssPeak = rssPeakMb(memoryOf(page.webProcesses()).pid)
  return { steps, peak, rssPeak }
}

async function sitting(page, sample) {
  await page.goto('/')
  sample('home')
  for (const [nav, view] of [['customers', 'CustomersView'], ['products', 'ProductsView'], ['quotes', 'QuotesView'], ['invoices', 'InvoicesView']]) {
    await page.run(`openList('${nav}', '${view}')`)
    sample(`${nav}`)
    for (let i = 0; i < 10; i++) await page.run('scrollDown()')
    sample(`${nav}, ten pages down`)
    if (SHOTS) {
      const file = (where) => join(SHOTS, `${page.name.replace(/\W+/g, '-')}-${nav}-${where}.png`)
      await page.shot(file('end'))
      const { drawn, loaded } = await page.run('scrollTo(0.5)')
      await page.shot(file('middle'))
      log(`    ${nav}: ${drawn} of ${loaded} rows drawn in the middle; screenshots in ${SHOTS}`)
    }
  }
  for (const q of ['müll', 'inv-2019', 'wartung']) await page.run(`search(${JSON.stringify(q)})`)
  sample('searches')
  await page.run("openList('invoices', 'InvoicesView')")
  await page.run("openDocument('InvoicesView', 'NewInvoiceView', 2)")
  sample('an invoice')
  for (let i = 0; i < 3; i++) await page.run('preview()')
  sample('its preview, opened and closed three times')
  await page.run("visit('analysis', 'AnalysisDashboardView')")
  for (const range of RANGES) await page.run(`dashboard('${range}')`)
  sample('dashboard, every range')
  await page.run("visit('home', 'HomeView')")
  sample('home again')
  // How much of the figures above is garbage not collected yet (the real window offers no way
  // to ask for a collection).
  if (page.collect) {
    await page.collect()
    sample('home again, after a full collection')
  }
}

const mb = (x) => `${x.toFixed(0)} MB`

function reportSession(page, { steps, peak, rssPeak }) {
  for (const [what, m] of steps) log(`  web process after ${what}: PSS ${mb(m.pss)}, USS ${mb(m.uss)}, RSS ${mb(m.rss)}`)
  const start = steps[0]?.[1] ?? { rss: 0, pss: 0, uss: 0 }
  memory.push({ what: `${page.name}: web process at the start`, ...start })
  for (const [what, m] of steps.slice(1)) memory.push({ what: `${page.name}: after ${what}`, ...m, step: true })
  memory.push({ what: `${page.name}: web process peak over the session (during ${peak.at.replace(/\(.*/, '')})`, pss: peak.pss, uss: peak.uss, rss: rssPeak })
}
const memory = []

async function runTargets(page, db, { host }) {
  const lists = [
    ['customers', 'CustomersView'],
    ['products', 'ProductsView'],
    ['quotes', 'QuotesView'],
    ['invoices', 'InvoicesView'],
  ]
  for (const [nav, view] of lists) {
    // A fresh page each round: nothing decrypted or cached yet, as after an unlock.
    await measure(page, db, `${nav} list, first rows`, 1000, () => page.goto('/'), `openList('${nav}', '${view}')`)
  }
  // A later visit in the same session finds the customers decrypted already.
  await page.goto('/')
  await page.run("openList('customers', 'CustomersView')")
  await measure(page, db, 'customers list, later visit', 1000, () => page.run("visit('home', 'HomeView')"), "openList('customers', 'CustomersView')")

  const queries = [customerPlain(4711).name.split(' ')[1].slice(0, 4).toLowerCase(), 'inv-2019-04', 'wartung 9', 'zzqx']
  await page.goto('/')
  await page.run("openList('customers', 'CustomersView')")
  for (const query of queries) {
    await measure(page, db, `search "${query}" after the debounce`, 300, null, `search(${JSON.stringify(query)})`, { pick: (v) => v.ms })
  }

  for (const [nav, view, editor, kind] of [
    ['invoices', 'InvoicesView', 'NewInvoiceView', 'invoice'],
    ['quotes', 'QuotesView', 'NewQuoteView', 'quote'],
  ]) {
    await measure(page, db, `open an ${kind}`, 200, async () => {
      await page.goto('/')
      await page.run(`openList('${nav}', '${view}')`)
    }, (round) => `openDocument('${view}', '${editor}', ${round * 3})`)
  }

  // Our side deletes the first deletable invoice; sqlite3 runs the same statements on another.
  const spare = await host.call('bridge:sql.select', { db: 'sqlite:invoice.db', query: 'SELECT id FROM invoices WHERE locked_at IS NULL ORDER BY id LIMIT ?', values: [ROUNDS * 4] })
  const spares = spare.map((r) => r.id)
  await measure(page, db, 'delete an invoice', 100, async () => {
    await page.goto('/')
    await page.run("openList('invoices', 'InvoicesView')")
  }, 'deleteInvoice()', {
    pick: (v) => v.ms,
    swap: (v) => {
      const other = spares.shift()
      // Another invoice, and outbox rows of their own.
      return (x) => (x === v.id ? other : typeof x === 'string' && UUID.test(x) ? randomUUID() : x)
    },
  })

  await page.goto('/')
  await page.run("openList('customers', 'CustomersView')")
  await page.goto('/analysis')
  for (const range of RANGES) {
    await measure(page, db, `dashboard ${range}`, 500, async () => {
      // Away and back, so that every round is a change of the range.
      await page.run(`dashboard('${range === 'all_time' ? 'last_year' : 'all_time'}')`)
    }, `dashboard('${range}')`)
  }
}

// ---------------------------------------------------------------- main

async function main() {
  const dataDir = DATA ?? mkdtempSync(join(tmpdir(), 'velmora-scale-'))
  const db = join(dataDir, 'invoice.db')
  const keyFile = join(dataDir, 'bench-key')
  if (SHOTS) mkdirSync(SHOTS, { recursive: true })
  try {
    let key
    if (DATA) {
      key = readFileSync(keyFile, 'utf8').trim()
      log(`the data set in ${dataDir}`)
    } else {
      log(`building the data set in ${dataDir} ...`)
      const host = await startDevHost({ dataDir, biometric: 'none' })
      await seedPasswordVault(host, 'bench-password')
      await host.stop({ keepData: true })
      const t0 = Date.now()
      key = buildDataset(dataDir)
      log(`  ${SIZES.invoices} invoices, ${SIZES.invoices * SIZES.itemsPerInvoice} items, ${SIZES.customers} customers, ${SIZES.quotes} quotes in ${Date.now() - t0} ms; ${(statSync(db).size / 1e6).toFixed(0)} MB`)
      // A made-up data set's key, kept only for --data.
      if (KEEP) writeFileSync(keyFile, key, { mode: 0o600 })
    }

    const host = await startDevHost({ dataDir, biometric: 'none' })
    await host.call('set_encryption_key', { keyBase64: key })
    const hostPid = descendants(process.pid).find((p) => cmdline(p).includes('velmora-devhost'))
    try {
      for (const [w, h] of CHROMIUM ? [[1400, 900], [800, 600]] : []) {
        // A browser of its own, so that no renderer of the other page is counted.
        const browser = await launchBrowser()
        try {
          const page = await chromiumPage(browser, host, w, h)
          log(`${page.name}:`)
          reportSession(page, await session(page))
          if (!args.includes('--memory-only')) await runTargets(page, db, { host })
          await page.close()
        } finally {
          await browser.close()
        }
      }
      if (CHROMIUM) log(`dev host: RSS peak ${mb(rssPeakMb(hostPid))}`)
    } finally {
      await host.stop()
    }

    if (WINDOW) {
      try {
        const page = await realWindow(dataDir, key)
        log(`${page.name}:`)
        try {
          reportSession(page, await session(page))
          if (!args.includes('--memory-only')) await runTargets(page, db, { host: { call: (cmd, a) => sqliteSelect(db, a) } })
        } finally {
          await page.close()
        }
      } catch (e) {
        log(`the real window could not be measured: ${e.message}`)
      }
    }

    console.log('\ntarget | ours median (min-max) | sqlite3 median | ratio median (min-max) | limit')
    for (const r of results) {
      const mark = r.ours < r.limit ? 'ok' : 'OVER'
      console.log(`${r.target} | ${ms(r.ours)} (${r.min.toFixed(1)}-${r.max.toFixed(1)}) | ${ms(r.bare)} | ${r.ratio.toFixed(2)} (${r.rmin.toFixed(2)}-${r.rmax.toFixed(2)}) | < ${r.limit} ms ${mark}`)
    }
    console.log('\nweb process memory | PSS (against 300 MB) | USS | RSS')
    for (const m of memory) console.log(`${m.what} | ${mb(m.pss)}${m.step ? '' : m.pss < 300 ? ' ok' : ' OVER'} | ${mb(m.uss)} | ${mb(m.rss)}`)
  } finally {
    if (KEEP || DATA) log(`kept ${dataDir}`)
    else rmSync(dataDir, { recursive: true, force: true })
  }
}

// The real window has no dev host; the few look-ups the driver needs go to the file directly.
function sqliteSelect(db, { query, values }) {
  const r = spawnSync('sqlite3', ['-json', db, bound(query, values)], { encoding: 'utf8' })
  return JSON.parse(r.stdout || '[]')
}

await main()
