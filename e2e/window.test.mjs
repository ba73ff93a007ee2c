// The shipped engine: the test build of the window shell under Xvfb, driven by WebKitWebDriver.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { startXvfb } from './xvfb.mjs'

const binary = resolve(process.env.VELMORA_BUILD ?? 'build', 'velmora-shell-test')
let xvfb, driver, base, session, dataDir

function freePort() {
  return new Promise((ok) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => ok(port))
    })
  })
}

async function wd(method, path, body) {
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

before(async () => {
  xvfb = await startXvfb()
  dataDir = mkdtempSync(join(tmpdir(), 'velmora-window-'))
  const port = await freePort()
  base = `http://127.0.0.1:${port}`
  driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env: { ...process.env, DISPLAY: xvfb.display },
    stdio: 'ignore',
  })
  for (let i = 0; i < 100; i++) {
    try {
      await fetch(base + '/status')
      break
    } catch {
      await new Promise((ok) => setTimeout(ok, 100))
    }
  }
  const created = await wd('POST', '/session', {
    capabilities: {
      alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', '--data-dir', dataDir] } },
    },
  })
  session = created.sessionId
})

after(async () => {
  if (session) await wd('DELETE', `/session/${session}`).catch(() => {})
  driver?.kill('SIGTERM')
  await xvfb?.stop()
  rmSync(dataDir, { recursive: true, force: true })
})

test('the window serves the embedded page from its own scheme', async () => {
  let url
  for (let i = 0; i < 50; i++) {
    url = await wd('GET', `/session/${session}/url`)
    if (url.startsWith('velmora://')) break
    await new Promise((ok) => setTimeout(ok, 100))
  }
  assert.equal(url, 'velmora://localhost/')
  const hasApp = await wd('POST', `/session/${session}/execute/sync`, {
    script: "return document.getElementById('app') !== null && document.querySelectorAll('script[type=module]').length",
    args: [],
  })
  assert.equal(hasApp, 1)
})

test('a command round-trips through the message handler', async () => {
  const answer = await wd('POST', `/session/${session}/execute/async`, {
    script: `const done = arguments[arguments.length - 1];
      const h = window.webkit.messageHandlers.velmora;
      Promise.all([
        h.postMessage(JSON.stringify({ cmd: 'is_vault_unlocked', args: {} })),
        h.postMessage(JSON.stringify({ cmd: 'encrypt_data', args: { plaintext: 'x' } })),
        h.postMessage(JSON.stringify({ cmd: 'bridge:vault.remove_store_record', args: {} })),
        h.postMessage(JSON.stringify({ cmd: 'bridge:app.version', args: {} })),
      ]).then(done, (e) => done('error: ' + e))`,
    args: [],
  })
  assert.deepEqual(
    answer.map((a) => JSON.parse(a)),
    [
      { ok: false },
      { err: 'Vault is locked' },
      { err: 'vault.remove_store_record not allowed. Permissions associated with this command: none' },
      { ok: '0.1.5' },
    ],
  )
})

test('arguments nested a hundred thousand levels deep are refused and the window stays', async () => {
  const answer = await wd('POST', `/session/${session}/execute/async`, {
    script: `const done = arguments[arguments.length - 1];
      const h = window.webkit.messageHandlers.velmora;
      const depth = 100000;
      const deep = '{"cmd":"is_vault_unlocked","args":{"a":' + '['.repeat(depth) + ']'.repeat(depth) + '}}';
      h.postMessage(deep)
        .then((a) => h.postMessage(JSON.stringify({ cmd: 'is_vault_unlocked', args: {} })).then((b) => done([a, b])))
        .catch((e) => done('error: ' + e))`,
    args: [],
  })
  assert.deepEqual(
    answer.map((a) => JSON.parse(a)),
    [{ err: 'malformed call: the arguments are nested deeper than 16 levels' }, { ok: false }],
  )
})
