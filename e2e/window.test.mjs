// The shipped engine: the test build of the window shell under Xvfb, driven by WebKitWebDriver.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer as createHttpServer } from 'node:http'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { promisify } from 'node:util'
import { PNG } from 'pngjs'
import { until } from './harness.mjs'
import { WINDOW_CALL } from './window-call.mjs'
import { driverCall, freePort, startDriver } from './window-session.mjs'
import { startXvfb } from './xvfb.mjs'

const build = resolve(process.env.VELMORA_BUILD ?? 'build')
const binary = join(build, 'velmora-shell-test')
let xvfb, driver, base, session, dataDir, work, outside, outsideServer
const outsideHits = []
const shellErrors = []

const wd = (method, path, body) => driverCall(base, method, path, body)

const run = (script, args = []) => wd('POST', `/session/${session}/execute/async`, { script, args })
const url = () => wd('GET', `/session/${session}/url`)

const waitFor = (what, check) => until(check, what)

const CALL = `const done = arguments[arguments.length - 1];${WINDOW_CALL}`

// What leaves for the system's default handler is recorded instead of opened.
function recordingOpener(dir) {
  const opened = join(dir, 'opened.txt')
  const script = join(dir, 'record-uri')
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`)
  chmodSync(script, 0o755)
  mkdirSync(join(dir, 'share', 'applications'), { recursive: true })
  writeFileSync(
    join(dir, 'share', 'applications', 'velmora-test-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Velmora test opener\nExec=${script} %u\nNoDisplay=true\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n',
  )
  mkdirSync(join(dir, 'config'), { recursive: true })
  writeFileSync(
    join(dir, 'config', 'mimeapps.list'),
    '[Default Applications]\n' +
      ['http', 'https', 'mailto'].map((s) => `x-scheme-handler/${s}=velmora-test-opener.desktop\n`).join(''),
  )
  return {
    env: {
      XDG_CONFIG_HOME: join(dir, 'config'),
      XDG_DATA_DIRS: `${join(dir, 'share')}:${process.env.XDG_DATA_DIRS || '/usr/local/share:/usr/share'}`,
    },
    opened: () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
  }
}
let opener

before(async () => {
  xvfb = await startXvfb()
  dataDir = mkdtempSync(join(tmpdir(), 'velmora-window-'))
  work = mkdtempSync(join(tmpdir(), 'velmora-window-work-'))
  opener = recordingOpener(work)
  // An outside page on this machine: any request for it means the window went there.
  outsideServer = createHttpServer((req, res) => {
    outsideHits.push(req.url)
    res.end('<!doctype html><title>outside</title><p>outside</p>')
  })
  await new Promise((ok) => outsideServer.listen(0, '127.0.0.1', ok))
  outside = `http://127.0.0.1:${outsideServer.address().port}`
  const port = await freePort()
  base = `http://127.0.0.1:${port}`
  driver = startDriver(port, { ...process.env, ...xvfb.env, ...opener.env }, ['ignore', 'ignore', 'pipe'])
  // The window's standard error reaches us through the driver's.
  let partial = ''
  driver.process.stderr.on('data', (d) => {
    const lines = (partial + d).split('\n')
    partial = lines.pop()
    shellErrors.push(...lines)
  })
  await waitFor('WebKitWebDriver to answer', () => fetch(base + '/status').then(() => true, () => false))
  const created = await wd('POST', '/session', {
    capabilities: {
      alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', '--data-dir', dataDir] } },
    },
  })
  session = created.sessionId
})

after(async () => {
  if (session) await wd('DELETE', `/session/${session}`).catch(() => {})
  await driver?.stop()
  await xvfb?.stop()
  await new Promise((ok) => outsideServer?.close(ok) ?? ok())
  rmSync(dataDir, { recursive: true, force: true })
  rmSync(work, { recursive: true, force: true })
})

test('the window serves the embedded page from its own scheme, and a first run reaches onboarding', async () => {
  // The unlock screen sends a first run on only after its calls to the core came back.
  await waitFor('the onboarding screen', async () => (await url()) === 'velmora://localhost/onboarding')
  const hasApp = await wd('POST', `/session/${session}/execute/sync`, {
    script: "return document.getElementById('app') !== null && document.querySelectorAll('script[type=module]').length",
    args: [],
  })
  assert.equal(hasApp, 1)
})

test('a command round-trips through the message handler, which no page script can reach', async () => {
  const answer = await run(`${CALL}
    Promise.all([
      command('is_vault_unlocked'),
      command('encrypt_data', { plaintext: 'x' }),
      command('bridge:vault.remove_store_record'),
      command('bridge:app.version'),
    ]).then((a) => done([typeof window.webkit?.messageHandlers?.velmora, ...a]), (e) => done('error: ' + e))`)
  assert.deepEqual(answer, [
    'undefined',
    { ok: false },
    { err: 'Vault is locked' },
    { err: 'vault.remove_store_record not allowed. Permissions associated with this command: none' },
    { ok: '0.1.5' },
  ])
})

test('arguments nested a hundred thousand levels deep are refused and the window stays', async () => {
  const answer = await run(`${CALL}
    const depth = 100000;
    call('{"cmd":"is_vault_unlocked","args":{"a":' + '['.repeat(depth) + ']'.repeat(depth) + '}}')
      .then((a) => command('is_vault_unlocked').then((b) => done([a, b])))`)
  assert.deepEqual(answer, [{ err: 'malformed call: the arguments are nested deeper than 16 levels' }, { ok: false }])
})

test('SQL that reaches for native code or a lock of the file is refused, and the window stays', async () => {
  const answer = await run(`${CALL}
    const sql = (query) => command('bridge:sql.select', { db: 'sqlite:invoice.db', query });
    Promise.all([
      sql("SELECT hex(fts3_tokenizer('simple'))"),
      sql("SELECT fts3_tokenizer('evil', X'4141414141414141')"),
      command('bridge:sql.execute', { db: 'sqlite:invoice.db', query: 'CREATE VIRTUAL TABLE boom USING fts3(tokenize=evil)' }),
      sql('PRAGMA locking_mode=EXCLUSIVE'),
      sql('PRAGMA user_version = 7'),
      sql('PRAGMA user_version'),
      call('{"cmd":"is_vault_unlocked","cmd":"lock_vault"}'),
    ]).then((a) => command('is_vault_unlocked').then((b) => done([...a, b])))`)
  assert.deepEqual(answer, [
    { err: 'The function fts3_tokenizer is not allowed: it reaches native code' },
    { err: 'The function fts3_tokenizer is not allowed: it reaches native code' },
    { err: 'CREATE VIRTUAL TABLE is not allowed: the page leaves no code in the database' },
    {
      err:
        'PRAGMA locking_mode is not allowed: the page may read only the pragmas data_version, foreign_key_check, ' +
        'integrity_check, table_info and user_version',
    },
    { err: 'PRAGMA user_version is not allowed with a value: the page reads pragmas but never sets them' },
    { ok: [{ user_version: 0 }] },
    { err: 'malformed call: duplicate key "cmd"' },
    { ok: false },
  ])
})

// Waits until the window decided about a navigation to `target`: refused (the shell says so),
// or gone there.
async function settled(target) {
  return waitFor(`a decision about ${target}`, async () => {
    if (shellErrors.some((l) => l.includes(`refused to navigate to ${target}`))) return 'refused'
    if (outsideHits.length || !(await url()).startsWith('velmora://')) return 'left'
    return null
  })
}

test('a plain link to an outside page goes to the system handler; the window stays', async () => {
  const before = await url()
  const target = `${outside}/clicked`
  const link = await wd('POST', `/session/${session}/execute/sync`, {
    script: `const a = document.createElement('a');
      a.href = arguments[0]; a.textContent = 'outside'; a.id = 'outside-link';
      a.style = 'position:fixed;left:300px;top:300px;z-index:99999;font-size:40px;background:white';
      document.body.append(a);
      return a;`,
    args: [target],
  })
  await wd('POST', `/session/${session}/element/${Object.values(link)[0]}/click`, {})
  await waitFor('the link to leave', async () =>
    opener.opened().includes(target) || outsideHits.length || !(await url()).startsWith('velmora://'),
  )
  assert.deepEqual(opener.opened(), [target])
  assert.deepEqual(outsideHits, [])
  assert.equal(await url(), before)
  await wd('POST', `/session/${session}/execute/sync`, {
    script: "document.getElementById('outside-link').remove()",
    args: [],
  })
})

test('a script sending the window to an outside page or off the scheme is refused', async () => {
  const before = await url()
  for (const target of [`${outside}/assigned`, 'about:blank', 'velmora://elsewhere/']) {
    await wd('POST', `/session/${session}/execute/sync`, { script: 'location.href = arguments[0]', args: [target] })
    assert.equal(await settled(target), 'refused', target)
    assert.equal(await url(), before)
  }
  assert.deepEqual(outsideHits, [])
  assert.deepEqual(opener.opened().filter((u) => u.endsWith('/assigned')), [])
})

test('a link or a file dropped onto the window goes nowhere', async () => {
  const before = await url()
  const file = join(work, 'dropped.html')
  writeFileSync(file, '<!doctype html><title>dropped</title>')
  for (const uri of [`${outside}/dropped`, `file://${file}`]) {
    const { stdout } = await promisify(execFile)(join(build, 'velmora-drop-uri'), [uri], {
      env: { ...process.env, ...xvfb.env },
    })
    assert.equal(stdout.trim(), 'refused', uri)
    assert.equal(await url(), before)
  }
  assert.deepEqual(outsideHits, [])
})

test('a frame of another origin finds no handler and its calls are refused', async () => {
  const frame = await wd('POST', `/session/${session}/execute/sync`, {
    script: `const f = document.createElement('iframe');
      f.setAttribute('sandbox', 'allow-scripts');
      document.body.append(f);
      return f;`,
    args: [],
  })
  await wd('POST', `/session/${session}/frame`, { id: frame })
  try {
    const answer = await run(`const done = arguments[0];
      const text = JSON.stringify({ cmd: 'bridge:sql.select', args: { db: 'sqlite:invoice.db', query: 'SELECT 1 AS n' } });
      const direct = window.webkit?.messageHandlers?.velmora;
      if (direct) {
        direct.postMessage(text).then((a) => done(['reached the handler', String(a)]), (e) => done(['reached the handler', String(e)]));
      } else {
        // The application's page takes calls as events on its own window, which another
        // origin cannot reach; a call posted as a message gets a refusal.
        let dispatched;
        try {
          parent.dispatchEvent(new CustomEvent('velmora-call', { detail: '1 ' + text }));
          dispatched = 'dispatched';
        } catch (e) {
          dispatched = e.name;
        }
        window.addEventListener('message', (e) => {
          if (e.data && e.data.velmoraAnswer === 1) done([self.origin, dispatched, JSON.parse(e.data.answer)]);
        });
        parent.postMessage({ velmoraCall: 1, text }, '*');
      }`)
    assert.deepEqual(answer, ['null', 'SecurityError', { err: "calls are answered only for the application's own page" }])
  } finally {
    await wd('POST', `/session/${session}/frame`, { id: null })
  }
})

test('onboarding answers an empty name with its own message, not the engine’s bubble', async () => {
  const exec = (script, args = []) => wd('POST', `/session/${session}/execute/sync`, { script, args })
  const element = async (css) => Object.values(await wd('POST', `/session/${session}/element`, { using: 'css selector', value: css }))[0]
  assert.equal(await url(), 'velmora://localhost/onboarding')
  await wd('POST', `/session/${session}/element/${await element('[data-test="get-started"]')}/click`, {})
  await waitFor('the name step', () => exec(`return !!document.querySelector('input[name=userName]')`))
  // Enter in the empty field, as a user presses it.
  await wd('POST', `/session/${session}/element/${await element('input[name=userName]')}/value`, { text: '\uE007' })
  const alert = await waitFor('the step’s message', () =>
    exec(`return document.querySelector('[data-step=userName] [role=alert]')?.textContent.trim()`),
  )
  assert.equal(alert, 'Please enter your name')
})

// The shipped engine draws form controls its own way (GTK buttons for selects, spin arrows on
// number fields, no calendar button); the page's fields must look alike in it.
describe('the window draws the design’s fields', () => {
  const exec = (script, args = []) => wd('POST', `/session/${session}/execute/sync`, { script, args })
  const call = async (cmd, args = {}) => {
    const { ok, err } = await run(`${CALL} command(arguments[0], arguments[1]).then(done)`, [cmd, args])
    if (err !== undefined) throw new Error(err)
    return ok
  }
  const element = async (css) => Object.values(await wd('POST', `/session/${session}/element`, { using: 'css selector', value: css }))[0]
  // What the engine drew of an element, scrolled into view, as a rectangle of the viewport's
  // screenshot (an element's own screenshot comes out black under Xvfb).
  async function shot(css) {
    const box = await exec(
      `const e = document.querySelector(arguments[0]); e.scrollIntoView({ block: 'center' })
       const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round)`,
      [css],
    )
    const png = PNG.sync.read(Buffer.from(await wd('GET', `/session/${session}/screenshot`), 'base64'))
    const [left, top, width, height] = box
    return {
      width,
      height,
      at(x, y) {
        const i = (png.width * (top + y) + left + x) * 4
        return [...png.data.subarray(i, i + 3)].map((c) => c.toString(16).padStart(2, '0')).join('')
      },
    }
  }
  const holds = (script) => waitFor(script, () => exec(script))

  before(async () => {
    // What an unlock leaves behind: a password vault, the data key and a signed-in user.
    const password = 'secret1'
    const snapshot = await call('bridge:vault.initialize', { snapshotPath: join(dataDir, 'vault-password.hold'), password })
    await call('bridge:vault.create_client', { snapshot, client: 'auth' })
    await call('bridge:vault.save_store_record', { snapshot, client: 'auth', key: 'user_password', value: [...password].map((c) => c.charCodeAt(0)) })
    await call('bridge:vault.save', { snapshot })
    await call('derive_and_set_encryption_key', { password })
    const db = await call('bridge:sql.load', { db: 'sqlite:invoice.db' })
    const now = new Date().toISOString()
    await call('bridge:sql.execute', {
      db,
      query: 'INSERT INTO users (uuid, name, created_at, updated_at, onboarding_completed) VALUES (?, ?, ?, ?, 1)',
      values: ['user-1', 'Ada', now, now],
    })
    await exec(`localStorage.setItem('isAuthenticated', 'true'); localStorage.setItem('user', JSON.stringify({ id: 1, name: 'Ada' }))`)
    await wd('POST', `/session/${session}/url`, { url: 'velmora://localhost/invoices/new' })
    await holds(`return !!document.querySelector('[data-add-item]')`)
    await exec(`document.querySelector('[data-add-item]').click()`)
    await holds(`return !!document.querySelector('[data-item] select')`)
  })

  test('an item row is one height: the unit choice is an outlined field like its neighbours', async () => {
    const heights = await exec(`return ['[data-product-suggestions] input', '[data-field=quantity]', '[data-field=unit]', '[data-field=unitPrice]']
      .map((s) => document.querySelector('[data-item] ' + s).getBoundingClientRect().height)`)
    assert.deepEqual(heights, Array(4).fill(heights[1]), `heights ${heights}`)
    // Inside the border the choice shows the card, as the fields beside it do, not a grey button.
    const unit = await shot('[data-item] [data-field=unit]')
    const quantity = await shot('[data-item] [data-field=quantity]')
    assert.equal(unit.at(4, unit.height - 5), quantity.at(quantity.width - 5, quantity.height - 5))
  })

  test('number fields have no spin arrows and date fields a calendar button', async () => {
    // An empty stretch at the right end of a number field: nothing drawn there but its background.
    await exec(`const q = document.querySelector('[data-item] [data-field=quantity]'); q.value = ''; q.dispatchEvent(new Event('input'))`)
    const quantity = await shot('[data-item] [data-field=quantity]')
    const inside = quantity.at(4, 4)
    for (let x = quantity.width - 28; x < quantity.width - 4; x++) {
      for (let y = 4; y < quantity.height - 4; y++) assert.equal(quantity.at(x, y), inside, `(${x}, ${y})`)
    }
    const dates = await exec(`return ['invoiceDate', 'deliveryDate', 'dueDate'].map((n) => {
      const field = document.querySelector('input[name=' + n + ']')
      const button = field.parentElement.querySelector('[data-calendar]')
      const f = field.getBoundingClientRect(), b = button?.getBoundingClientRect()
      return !!b && b.left >= f.left && b.right <= f.right && f.height === document.querySelector('input[name=referenceNumber]').getBoundingClientRect().height
    })`)
    assert.deepEqual(dates, [true, true, true])
    await wd('POST', `/session/${session}/element/${await element('input[name=dueDate] ~ [data-calendar]')}/click`, {})
  })

  test('the sidebar toggle stands clear of the window buttons, and the search field’s clear button of the shortcut hint', async () => {
    const layout = await exec(`const end = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--window-buttons-end'))
      const toggle = document.querySelector('[data-sidebar-toggle]').getBoundingClientRect()
      const search = document.querySelector('[data-search-input]'), hint = document.querySelector('[data-shortcut]').getBoundingClientRect()
      return { end, toggle: toggle.left, room: parseFloat(getComputedStyle(search).paddingRight), hint: search.getBoundingClientRect().right - hint.left }`)
    // Three buttons after the 12 px margin: their real width, as GTK drew them.
    assert.ok(layout.end > 12 + 3 * 16, `buttons end at ${layout.end}`)
    assert.ok(layout.toggle >= layout.end, `toggle at ${layout.toggle}, buttons end at ${layout.end}`)
    assert.ok(layout.room >= layout.hint, `the field keeps ${layout.room} px for a hint of ${layout.hint} px`)

    // With text in the field the engine draws its clear button beside the hint; the hint stays
    // as it was.
    const search = '[data-search-input]'
    const { from, to } = await exec(`const s = document.querySelector('[data-search-input]').getBoundingClientRect()
      const h = document.querySelector('[data-shortcut]').getBoundingClientRect()
      return { from: Math.round(h.left - s.left), to: Math.round(h.right - s.left) }`)
    // The largest difference of one colour channel between the two shots over a band; the
    // field may move by a fraction of a pixel when a result panel opens, which stays small.
    const change = (a, b, left, right) => {
      let most = 0
      for (let x = left; x < right; x++) {
        for (let y = 3; y < a.height - 3; y++) {
          const [p, q] = [a.at(x, y), b.at(x, y)]
          for (let c = 0; c < 6; c += 2) most = Math.max(most, Math.abs(parseInt(p.slice(c, c + 2), 16) - parseInt(q.slice(c, c + 2), 16)))
        }
      }
      return most
    }
    await exec(`document.querySelector('[data-search-input]').focus()`)
    const empty = await shot(search)
    await exec(`const i = document.querySelector('[data-search-input]'); i.value = 'Zd'; i.dispatchEvent(new Event('input'))`)
    const typed = await shot(search)
    await exec(`const i = document.querySelector('[data-search-input]'); i.value = ''; i.dispatchEvent(new Event('input')); i.blur()`)
    assert.ok(change(typed, empty, from, to) < 48, 'the hint is drawn over')
    assert.ok(change(typed, empty, from - 24, from) >= 48, 'no clear button beside the hint')
  })
})

// Bytes that connections to this local port have sent and the listener has not read yet, from the
// kernel's table of TCP sockets: the requests a stopped server has not taken.
function unreadAt(port) {
  let unread = 0
  for (const line of readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const [, local, , state, queues] = line.trim().split(/\s+/)
    if (!local || parseInt(local.split(':')[1], 16) !== port || state !== '01') continue
    unread += parseInt(queues.split(':')[1], 16)
  }
  return unread
}

// Closing the window (here as the session does it, with SIGTERM) while a sync run waits for the
// server: the run stops at its next safe point, the process ends with status 0, and what the run
// did not send stays in the outbox.
describe('closing the window during a sync run', () => {
  let closeDriver, closeBase, closeSession, closeData, closeWork, nats, natsPort, monitorPort
  const statusFile = () => join(closeWork, 'status')
  const closeWd = (method, path, body) => driverCall(closeBase, method, path, body)
  const closeCall = async (cmd, args = {}) => {
    const { ok, err } = await closeWd('POST', `/session/${closeSession}/execute/async`, {
      script: `${CALL} command(arguments[0], arguments[1]).then(done)`,
      args: [cmd, args],
    })
    if (err !== undefined) throw new Error(`${cmd}: ${err}`)
    return ok
  }
  // The window's process: the test build running on this describe's data folder.
  const windowPid = () => {
    for (const d of readdirSync('/proc')) {
      if (!/^\d+$/.test(d)) continue
      try {
        const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0')
        if (cmd[0] === binary && cmd.includes(closeData)) return Number(d)
      } catch {
        // gone meanwhile
      }
    }
    return null
  }

  before(async () => {
    closeData = mkdtempSync(join(tmpdir(), 'velmora-window-close-'))
    closeWork = mkdtempSync(join(tmpdir(), 'velmora-window-close-work-'))
    ;[natsPort, monitorPort] = [await freePort(), await freePort()]
    nats = spawn('nats-server', ['-a', '127.0.0.1', '-p', String(natsPort), '-m', String(monitorPort), '-js', '-sd', join(closeWork, 'js')], {
      stdio: 'ignore',
    })
    await waitFor('nats-server to listen', () =>
      new Promise((ok) => {
        const c = connect(natsPort, '127.0.0.1', () => c.end(() => ok(true))).on('error', () => ok(false))
      }),
    )
    // The window's exit status is what this wrapper writes once the window's process has ended.
    const wrapper = join(closeWork, 'window.sh')
    writeFileSync(wrapper, `#!/bin/sh\n'${binary}' "$@"\necho $? > '${statusFile()}'\n`)
    chmodSync(wrapper, 0o755)
    const port = await freePort()
    closeBase = `http://127.0.0.1:${port}`
    closeDriver = startDriver(port, { ...process.env, ...xvfb.env }, ['ignore', 'ignore', 'ignore'])
    await waitFor('WebKitWebDriver to answer', () => fetch(closeBase + '/status').then(() => true, () => false))
    const created = await closeWd('POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary: wrapper, args: ['--automation', '--data-dir', closeData] } },
      },
    })
    closeSession = created.sessionId
  })

  after(async () => {
    if (nats) {
      nats.kill('SIGCONT')
      const done = new Promise((ok) => nats.once('exit', ok))
      nats.kill('SIGTERM')
      await done
    }
    if (closeSession) await closeWd('DELETE', `/session/${closeSession}`).catch(() => {})
    await closeDriver?.stop()
    rmSync(closeData, { recursive: true, force: true })
    rmSync(closeWork, { recursive: true, force: true })
  })

  test('the run stops at a safe point, the window ends with status 0 and the outbox keeps what was not sent', async () => {
    await waitFor('the window to load its page', async () => {
      try {
        return (await closeWd('GET', `/session/${closeSession}/url`)).startsWith('velmora://localhost/')
      } catch {
        return false
      }
    })
    await closeCall('sync_setup_primary', { serverUrl: `nats://127.0.0.1:${natsPort}`, auth: { type: 'token', token: 'unused' } })
    await closeCall('sync_connect')
    const changes = 40
    await closeCall('bridge:sql.batch', {
      db: 'sqlite:invoice.db',
      statements: Array.from({ length: changes }, (_, n) => ({
        query:
          'INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, payload, hlc_wall_time, hlc_logical, created_at) ' +
          "VALUES (?, ?, 'customers', 'upsert', ?, ?, 0, ?)",
        values: [`m-${n}`, `c-${n}`, JSON.stringify({ uuid: `c-${n}` }), 1700000000000 + n, '2023-11-14T22:13:20.000Z'],
      })),
    })

    // The server stops taking requests; the run waits for its first acknowledgement.
    assert.equal(unreadAt(natsPort), 0)
    nats.kill('SIGSTOP')
    await closeWd('POST', `/session/${closeSession}/execute/async`, { script: `${CALL} command('sync_now'); done(true)`, args: [] })
    await waitFor('the run to send its first change', () => unreadAt(natsPort) > 0)
    const pid = windowPid()
    assert.ok(pid, 'the window’s process')
    const x = (tool, args) =>
      promisify(execFile)(tool, args, { env: { ...process.env, ...xvfb.env } }).then((r) => r.stdout, () => null)
    // The process's own window "Velmora" (the other session's has the same name).
    let window
    for (const [, id] of (await x('xwininfo', ['-root', '-children'])).matchAll(/(0x[0-9a-f]+) "Velmora"/g)) {
      if ((await x('xprop', ['-id', id, '_NET_WM_PID']))?.includes(`= ${pid}`)) window = id
    }
    assert.ok(window, 'the window of the process')
    process.kill(pid, 'SIGTERM')
    // The window goes at once, and the shutdown begins; the process waits for the run, which the
    // server answers from now on.
    await waitFor('the window to close', async () => (await x('xwininfo', ['-id', window])) === null)
    nats.kill('SIGCONT')
    const status = await waitFor('the window’s process to end', () => existsSync(statusFile()) && readFileSync(statusFile(), 'utf8').trim())
    assert.equal(status, '0')

    // The run sent what it had begun and no more. Every change is on the server or still in the
    // outbox; one the server took but did not acknowledge in time stays there too, and goes again
    // under its own message id, which the server keeps once.
    const stored = await waitFor('the server’s count', () =>
      fetch(`http://127.0.0.1:${monitorPort}/jsz`).then((r) => r.json()).then((j) => j.messages, () => null),
    )
    const { stdout } = await promisify(execFile)('sqlite3', [join(closeData, 'invoice.db'), 'SELECT count(*) FROM sync_outbox'])
    const left = Number(stdout.trim())
    assert.ok(stored >= 1 && stored < changes, `${stored} stored`)
    assert.ok(left >= changes - stored && left <= changes, `${left} left of ${changes}, ${stored} stored`)
  })
})
