// A password change over the real core, ended by SIGKILL after each of its steps, and one whose
// writes fail in a folder that cannot be written. After a restart the password the user was last
// told of unlocks, every customer reads, the other password is refused, and both vault files and
// the sync configuration end on that one password.
import { afterAll, beforeAll, beforeEach, afterEach, describe, expect, it, vi } from 'vitest'
import { chmodSync, chownSync, cpSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { DevHost } from '@/test/devhost'

const BIOMETRIC_VAULT_PASSWORD = /^BIOMETRIC_VAULT_PASSWORD=(.*)$/m.exec(readFileSync('build.settings', 'utf8'))![1].trim()
;(globalThis as { __BIOMETRIC_VAULT_PASSWORD__?: string }).__BIOMETRIC_VAULT_PASSWORD__ ??= BIOMETRIC_VAULT_PASSWORD

const CUSTOMERS = 3000
const OLD = 'old-secret-1'
const NEW = 'new-secret-2'
const FIELDS = ['name', 'address', 'postal_code', 'city', 'country'] as const
const plainOf = (i: number) => ({
  name: `Kundin ${i} Dvořák`,
  address: `Gasse ${i}`,
  postal_code: String(1000 + i),
  city: i % 3 === 0 ? null : 'Graz',
  country: 'AT',
})

vi.setConfig({ testTimeout: 480_000, hookTimeout: 120_000 })

// Who the host runs as: the tests may run as root, to whom no folder's mode applies.
const asUser = process.getuid?.() === 0 ? { uid: 65534, gid: 65534 } : undefined
const folders: string[] = []
function folder(): string {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-change-'))
  folders.push(dir)
  return dir
}
function own(dir: string) {
  if (!asUser) return
  chownSync(dir, asUser.uid, asUser.gid)
  for (const name of readdirSync(dir)) chownSync(join(dir, name), asUser.uid, asUser.gid)
}

let host: DevHost | null = null

async function start(dataDir: string) {
  vi.resetModules()
  own(dataDir)
  const { startDevHost } = await import('@/test/devhost')
  host = await startDevHost({ biometric: 'scripted', dataDir, user: asUser })
  await host.call('bridge:devhost.biometric', { available: true, type: 2, outcomes: [] })
  const data = await import('@/data')
  const db = await import('@/data/db')
  const { useAuth } = await import('./useAuth')
  const auth = useAuth()
  await auth.loadAuthSettings()
  return { host, data, db, auth }
}

// What onboarding with biometrics and a few years of customers leave: both vaults, user 1, the
// customers, a saved sync configuration.
let template: string
beforeAll(async () => {
  template = folder()
  const { host: h, data, db, auth } = await start(template)
  expect(await auth.setupVault(true, OLD)).toBe(true)
  await data.createUser('Anna')
  const now = new Date().toISOString()
  const sealed = await db.encryptMany(Array.from({ length: CUSTOMERS }, (_, i) => FIELDS.map((f) => plainOf(i)[f] ?? '')).flat())
  await db.runInTransaction(
    Array.from({ length: CUSTOMERS }, (_, i) => ({
      query: `INSERT INTO customers (uuid, ${FIELDS.join(', ')}, created_by, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)`,
      values: [`customer-${i}`, ...FIELDS.map((_, k) => ('ok' in sealed[i * 5 + k] ? (sealed[i * 5 + k] as { ok: string }).ok || null : null)), now, now],
    })),
  )
  await h.call('sync_setup_primary', { serverUrl: 'nats://127.0.0.1:4222', auth: { type: 'token', token: 't0k3n' }, deviceName: 'Desk' })
  await h.call('sync_save_config')
  await h.stop()
  host = null
})

afterAll(() => {
  for (const dir of folders) rmSync(dir, { recursive: true, force: true })
})
beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'log').mockImplementation(() => {})
})
afterEach(async () => {
  vi.restoreAllMocks()
  await host?.stop()
  host = null
})

function copyOf(dir: string): string {
  const copy = folder()
  cpSync(dir, copy, { recursive: true })
  return copy
}

async function until<T>(check: () => Promise<T>, what: string): Promise<T> {
  for (let pause = 5, waited = 0; ; waited += pause, pause = Math.min(pause * 2, 200)) {
    const value = await check()
    if (value) return value
    if (waited > 60_000) throw new Error(`gave up waiting for ${what}`)
    await new Promise((ok) => setTimeout(ok, pause))
  }
}

async function record(h: DevHost, dir: string, file: string, opensWith: string) {
  const snapshot = await h.call<number>('bridge:vault.initialize', { snapshotPath: join(dir, file), password: opensWith })
  const text = async (key: string) => {
    const bytes = await h.call<number[] | null>('bridge:vault.get_store_record', { snapshot, client: 'auth', key })
    return bytes ? String.fromCharCode(...bytes) : null
  }
  return { password: await text('user_password'), next: await text('next_password') }
}

/** Restarts on `dir`, refuses `wrong`, unlocks with `right` the way given, and checks that
 *  everything reads under `right` and the vault files hold it alone. */
async function expectSettledOn(dir: string, right: string, wrong: string, via: 'password' | 'biometric', step: string) {
  const { host: h, data, auth } = await start(dir)
  expect(await auth.unlockVault('password', wrong), `${wrong} after ${step}`).toBe(false)
  // The core opens the biometric vault only right after a confirmation.
  if (via === 'biometric') expect(await auth.authenticateWithBiometry()).toBe(true)
  expect(await auth.unlockVault(via, via === 'password' ? right : undefined), `${via} unlock after ${step}`).toBe(true)
  const customers = await data.listCustomers(1)
  expect(customers.length, step).toBe(CUSTOMERS)
  expect(customers.filter((c) => c.unreadable).length, `unreadable customers after ${step}`).toBe(0)
  const byUuid = new Map(customers.map((c) => [c.uuid, c]))
  for (const i of [0, 1, 2, 1499, CUSTOMERS - 1]) expect(byUuid.get(`customer-${i}`), step).toMatchObject(plainOf(i))
  expect(await h.call('sync_load_config'), `sync configuration after ${step}`).toBe(true)
  expect(await record(h, dir, 'vault-password.hold', right), step).toEqual({ password: right, next: null })
  expect(await record(h, dir, 'vault-biometric.hold', BIOMETRIC_VAULT_PASSWORD), step).toEqual({ password: right, next: null })
  await expect(record(h, dir, 'vault-password.hold', wrong)).rejects.toThrow()
  await h.stop()
  host = null
}

// A write's held batch and its commit are two steps: a kill between them leaves neither the change nor its rows.
const WRITES = new Set(['bridge:vault.save', 'bridge:sql.batch', 'bridge:sql.commit', 'bridge:sql.execute', 'sync_save_config'])

describe('a password change ended by SIGKILL', () => {
  it(`after any of its steps, with ${CUSTOMERS} customers, leaves the password the user was last told of`, async () => {
    // A change run to its end tells which calls it makes.
    const dry = copyOf(template)
    let { host: h, auth } = await start(dry)
    expect(await auth.unlockVault('password', OLD)).toBe(true)
    const before = (await h.call<{ cmd: string }[]>('bridge:devhost.calls')).length
    expect(await auth.changePassword(OLD, NEW)).toEqual({ success: true })
    const calls = (await h.call<{ cmd: string; file?: string; snapshot?: number }[]>('bridge:devhost.calls')).slice(before)
    await h.stop()
    host = null

    // Each step: a call that writes, with its occurrence among the calls of its name; and first
    // the password check, before anything is written. A save names the file its snapshot opened.
    const files = new Map(calls.filter((c) => c.cmd === 'bridge:vault.initialize').map((c) => [c.snapshot, c.file]))
    const seen = new Map<string, number>()
    const steps: { cmd: string; occurrence: number; label: string; committed: boolean }[] = []
    calls.forEach((c) => {
      const occurrence = (seen.get(c.cmd) ?? 0) + 1
      seen.set(c.cmd, occurrence)
      if ((c.cmd === 'bridge:vault.initialize' && occurrence === 1) || WRITES.has(c.cmd)) {
        const label = `${c.cmd} #${occurrence}${c.cmd === 'bridge:vault.save' ? ` (${files.get(c.snapshot)})` : ''}`
        steps.push({ cmd: c.cmd, occurrence, label, committed: false })
      }
    })
    expect(steps[0].cmd).toBe('bridge:vault.initialize')
    // The moment of the change: the last save of the password vault.
    const commit = steps.map((s) => s.label.endsWith('(vault-password.hold)')).lastIndexOf(true)
    steps.forEach((s, i) => (s.committed = i >= commit))
    expect(steps.map((s) => s.label).filter((l) => l.includes('vault.save'))).toEqual([
      'bridge:vault.save #1 (vault-biometric.hold)',
      'bridge:vault.save #2 (vault-password.hold)',
      'bridge:vault.save #3 (vault-password.hold)',
      'bridge:vault.save #4 (vault-biometric.hold)',
    ])
    expect(steps.findIndex((s) => s.cmd === 'sync_save_config')).toBeLessThan(commit)

    for (const step of steps) {
      const dir = copyOf(template)
      ;({ host: h, auth } = await start(dir))
      expect(await auth.unlockVault('password', OLD)).toBe(true)
      await h.call('bridge:devhost.hold', { cmd: step.cmd, occurrence: step.occurrence })
      const change = auth.changePassword(OLD, NEW)
      await until(() => h.call<boolean>('bridge:devhost.held'), `${step.label} to be held`)
      await h.kill()
      host = null
      // The page's side of it runs into the ended host; what counts is what it left on disk.
      await change

      const [right, wrong] = step.committed ? [NEW, OLD] : [OLD, NEW]
      const other = copyOf(dir)
      await expectSettledOn(dir, right, wrong, 'password', step.label)
      await expectSettledOn(other, right, wrong, 'biometric', step.label)
      // Settled once: the next start unlocks with nothing left to do.
      ;({ host: h, auth } = await start(dir))
      const mark = (await h.call<unknown[]>('bridge:devhost.calls')).length
      expect(await auth.unlockVault('password', right)).toBe(true)
      const after = (await h.call<{ cmd: string }[]>('bridge:devhost.calls')).slice(mark).map((c) => c.cmd)
      expect(after.filter((c) => WRITES.has(c)), step.label).toEqual([])
      await h.stop()
      host = null
    }
  })
})

describe('a password change while the window is in use', () => {
  it('lets a customer read or written meanwhile wait for the move, and loses neither', async () => {
    const dir = copyOf(template)
    const { host: h, data, auth } = await start(dir)
    expect(await auth.unlockVault('password', OLD)).toBe(true)
    await h.call('bridge:devhost.hold', { cmd: 'encrypt_data_batch', occurrence: 1 })
    const change = auth.changePassword(OLD, NEW)
    await until(() => h.call<boolean>('bridge:devhost.held'), 'the new key to be in and the fields being encrypted')
    // The key is the new one now and the rows are still under the old: both calls wait.
    const edit = data.updateCustomer({ id: 2, name: 'Kundin 1 (neu)' })
    const list = data.listCustomers(1)
    const settled = { edit: false, list: false }
    void edit.then(() => (settled.edit = true))
    void list.then(() => (settled.list = true))
    expect(await h.call('is_vault_unlocked')).toBe(true)
    expect(settled).toEqual({ edit: false, list: false })
    await h.call('bridge:devhost.release')
    expect(await change).toEqual({ success: true })
    await edit
    const listed = await list
    expect(listed.filter((c) => c.unreadable)).toEqual([])
    expect(listed.find((c) => c.id === 2)?.name).toBe('Kundin 1 (neu)')
    await h.stop()
    host = null
    // Written under the new key, after the move: it reads after the next unlock too.
    const again = await start(dir)
    expect(await again.auth.unlockVault('password', NEW)).toBe(true)
    expect((await again.data.getCustomer(2))?.name).toBe('Kundin 1 (neu)')
    expect((await again.data.listCustomers(1)).filter((c) => c.unreadable)).toEqual([])
  })
})

describe('a password change in a data folder that cannot be written', () => {
  const readOnly = (dir: string) => chmodSync(dir, 0o500)
  const writable = (dir: string) => chmodSync(dir, 0o700)

  it.runIf(asUser !== undefined || process.getuid?.() !== 0)('fails at its first write and leaves the old password and every customer', async () => {
    const dir = copyOf(template)
    const { host: h, data, auth } = await start(dir)
    expect(await auth.unlockVault('password', OLD)).toBe(true)
    readOnly(dir)
    try {
      const result = await auth.changePassword(OLD, NEW)
      expect(result.success).toBe(false)
      expect(result.error).toMatch(/^Failed to save vault: .*Permission denied/)
      expect((await data.listCustomers(1)).filter((c) => c.unreadable)).toEqual([])
      await h.call('lock_vault')
      expect(await auth.unlockVault('password', NEW)).toBe(false)
      expect(await auth.unlockVault('password', OLD)).toBe(true)
      expect((await data.listCustomers(1)).filter((c) => !c.unreadable)).toHaveLength(CUSTOMERS)
    } finally {
      writable(dir)
    }
    await h.stop()
    host = null
    await expectSettledOn(dir, OLD, NEW, 'password', 'a refused change')
  })

  it.runIf(asUser !== undefined || process.getuid?.() !== 0)(
    'that turns so after the customers moved: the change is undone, the old password opens, and once writable again the vaults are clean',
    async () => {
      const dir = copyOf(template)
      const { host: h, data, auth } = await start(dir)
      expect(await auth.unlockVault('password', OLD)).toBe(true)
      await h.call('bridge:devhost.hold', { cmd: 'bridge:sql.commit', occurrence: 1 })
      const change = auth.changePassword(OLD, NEW)
      await until(() => h.call<boolean>('bridge:devhost.held'), 'the customers to be moved')
      readOnly(dir)
      try {
        await h.call('bridge:devhost.release')
        const result = await change
        expect(result.success).toBe(false)
        // The customers went back under the old key in this session.
        expect((await data.listCustomers(1)).filter((c) => c.unreadable)).toEqual([])
        // An unlock while the folder stays read-only cannot drop the next password from the
        // vaults, and unlocks with the old one all the same.
        await h.call('lock_vault')
        expect(await auth.unlockVault('password', NEW)).toBe(false)
        expect(await auth.unlockVault('password', OLD)).toBe(true)
        expect((await data.listCustomers(1)).filter((c) => !c.unreadable)).toHaveLength(CUSTOMERS)
        await h.call('lock_vault')
        expect(await auth.authenticateWithBiometry()).toBe(true)
        expect(await auth.unlockVault('biometric')).toBe(true)
        expect((await data.listCustomers(1)).filter((c) => !c.unreadable)).toHaveLength(CUSTOMERS)
        await h.kill()
        host = null
      } finally {
        writable(dir)
      }
      await expectSettledOn(dir, OLD, NEW, 'biometric', 'a change undone in a read-only folder')
    },
  )
})
