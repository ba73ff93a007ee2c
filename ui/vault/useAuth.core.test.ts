// The vault module over the real core: real vault files, the real key derivation and field
// cipher, the real database. A key change must leave every protected value readable.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createHash } from 'node:crypto'
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import type { DevHost } from '@/test/devhost'

let host: DevHost

// The core project does not get the build's defines in Node; the value comes from the same file.
const BIOMETRIC_VAULT_PASSWORD = /^BIOMETRIC_VAULT_PASSWORD=(.*)$/m.exec(readFileSync('build.settings', 'utf8'))![1].trim()
;(globalThis as { __BIOMETRIC_VAULT_PASSWORD__?: string }).__BIOMETRIC_VAULT_PASSWORD__ ??= BIOMETRIC_VAULT_PASSWORD

async function fresh() {
  // Fresh modules: the shared sign-in state starts empty, and the dev host's transport is
  // installed in the bridge module that useAuth and the data layer use.
  vi.resetModules()
  const { startDevHost } = await import('@/test/devhost')
  host = await startDevHost({ biometric: 'scripted' })
  const data = await import('@/data')
  const { useAuth } = await import('./useAuth')
  return { data, auth: useAuth() }
}

function fingerprint(dir: string) {
  return Object.fromEntries(
    readdirSync(dir)
      .filter((n) => /\.hold$|^settings\.json$|^\.encryption_key$|^sync-config\.enc$/.test(n))
      .sort()
      .map((n) => [n, createHash('sha256').update(readFileSync(join(dir, n))).digest('hex')]),
  )
}

const customer = { name: 'Zoë Müller', email: 'z@example.com', address: 'Ring 1', postal_code: '1010', city: 'Wien', country: 'AT' }

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(async () => {
  vi.restoreAllMocks()
  await host?.stop()
})

async function withSyncConfig() {
  await host.call('sync_setup_primary', { serverUrl: 'nats://127.0.0.1:4222', auth: { type: 'token', token: 't0k3n' }, deviceName: 'Desk' })
  await host.call('sync_save_config')
}

describe('useAuth on the real core', () => {
  it('a password change keeps customers and the sync configuration readable, and only the new password opens', async () => {
    const { data, auth } = await fresh()
    expect(await auth.setupVault(false, 'secret-1')).toBe(true)
    const userId = await data.createUser('Anna')
    const id = await data.createCustomer({ ...customer, created_by: userId })
    await withSyncConfig()

    expect(await auth.changePassword('secret-1', 'secret-2')).toEqual({ success: true })
    await host.call('lock_vault')
    expect(await auth.unlockVault('password', 'secret-1')).toBe(false)
    expect(await host.call('is_vault_unlocked')).toBe(false)
    expect(await auth.unlockVault('password', 'secret-2')).toBe(true)
    expect(await data.getCustomer(id)).toMatchObject(customer)
    expect(await host.call('sync_load_config')).toBe(true)
  })

  it('a wrong current password, an unstorable new one or a wrong unlock changes no file', async () => {
    const { auth } = await fresh()
    await host.call('bridge:devhost.biometric', { available: true, type: 2, outcomes: [] })
    expect(await auth.setupVault(false, 'secret-1')).toBe(true)
    const before = fingerprint(host.dataDir)
    expect(await auth.changePassword('wrong-pw', 'secret-2')).toMatchObject({ error: 'Current password is incorrect' })
    expect((await auth.changePassword('secret-1', 'secret-€')).success).toBe(false)
    expect(await auth.enableAuthMode('biometric', 'wrong-pw')).toMatchObject({ error: 'Current password is incorrect' })
    expect(fingerprint(host.dataDir)).toEqual(before)
    await host.call('lock_vault')
    expect(await auth.unlockVault('password', 'wrong-pw')).toBe(false)
    expect(fingerprint(host.dataDir)).toEqual(before)
    expect(await auth.unlockVault('password', 'secret-1')).toBe(true)
  })

  it('set-up over an old key file carries its data over and removes the file last', async () => {
    const { data, auth } = await fresh()
    const oldKey = Buffer.alloc(32, 9)
    writeFileSync(join(host.dataDir, '.encryption_key'), oldKey)
    await host.call('set_encryption_key', { keyBase64: oldKey.toString('base64') })
    const userId = await data.createUser('Anna')
    const id = await data.createCustomer({ ...customer, created_by: userId })
    await withSyncConfig()
    await host.call('lock_vault')

    expect(await auth.setupVault(false, 'secret-1')).toBe(true)
    expect(existsSync(join(host.dataDir, '.encryption_key'))).toBe(false)
    await host.call('lock_vault')
    expect(await auth.unlockVault('password', 'secret-1')).toBe(true)
    expect(await data.getCustomer(id)).toMatchObject(customer)
    expect(await host.call('sync_load_config')).toBe(true)
  })

  it('adding a password to a biometric-only vault moves the data to the new password', async () => {
    const { data, auth } = await fresh()
    await host.call('bridge:devhost.biometric', { available: true, type: 2, outcomes: [] })
    // A biometric-only vault holding a password the user never typed.
    await host.call('derive_and_set_encryption_key', { password: 'device-only' })
    const dir = await host.call<string>('bridge:path.app_data_dir')
    const snap = await host.call<number>('bridge:vault.initialize', { snapshotPath: `${dir}/vault-biometric.hold`, password: BIOMETRIC_VAULT_PASSWORD })
    await host.call('bridge:vault.create_client', { snapshot: snap, client: 'auth' })
    await host.call('bridge:vault.save_store_record', { snapshot: snap, client: 'auth', key: 'user_password', value: [...'device-only'].map((c) => c.charCodeAt(0)) })
    await host.call('bridge:vault.save', { snapshot: snap })
    const store = await host.call<number>('bridge:store.load', { path: 'settings.json' })
    await host.call('bridge:store.set', { rid: store, key: 'enabled_auth_modes', value: ['biometric'] })
    const userId = await data.createUser('Anna')
    const id = await data.createCustomer({ ...customer, created_by: userId })
    await auth.loadAuthSettings()

    expect(await auth.enableAuthMode('password', 'chosen-1')).toEqual({ success: true })
    await host.call('lock_vault')
    expect(await auth.unlockVault('password', 'chosen-1')).toBe(true)
    expect(await data.getCustomer(id)).toMatchObject(customer)
    await host.call('lock_vault')
    expect(await auth.authenticateWithBiometry()).toBe(true)
    expect(await auth.unlockVault('biometric')).toBe(true)
    expect(await data.getCustomer(id)).toMatchObject(customer)
  })
})
