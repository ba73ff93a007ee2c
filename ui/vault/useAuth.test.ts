import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { FakeCore, FakeCoreOptions } from '@/test/fakeCore'

const users = vi.hoisted(() => ({
  rows: [] as { id: number; name: string; onboarding_completed?: number }[],
}))
vi.mock('@/data', () => ({
  getUser: vi.fn(async (id: number) => users.rows.find((u) => u.id === id) ?? null),
  listUsers: vi.fn(async () => [...users.rows].sort((a, b) => a.name.localeCompare(b.name))),
  createUser: vi.fn(async (name: string) => {
    const id = users.rows.length + 1
    users.rows.push({ id, name })
    return id
  }),
}))

const BIO = __BIOMETRIC_VAULT_PASSWORD__
const TOUCH_ID = { isAvailable: true, biometryType: 2 }

// Every test gets its own module instances: the shared sign-in state starts empty and the fake
// core is installed in the bridge module that useAuth sees.
async function fakeCore(options: FakeCoreOptions = {}): Promise<FakeCore> {
  vi.resetModules()
  return (await import('@/test/fakeCore')).fakeCore(options)
}
async function freshAuth() {
  return (await import('./useAuth')).useAuth()
}

let core: FakeCore
beforeEach(() => {
  users.rows = []
  localStorage.clear()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(async () => {
  ;(await import('@/bridge/bridge')).setTransport(null)
  vi.restoreAllMocks()
})

describe('settings and status', () => {
  it.each([
    ['no settings file', undefined, ['biometric'], false],
    ['only vault_auth_mode', { vault_auth_mode: 'password' }, ['password'], false],
    ['an empty list falls back to vault_auth_mode', { enabled_auth_modes: [], vault_auth_mode: 'password' }, ['password'], false],
    ['a full record', { enabled_auth_modes: ['biometric', 'password'], vault_initialized: true }, ['biometric', 'password'], true],
  ])('loadAuthSettings with %s', async (_, settings, modes, initialized) => {
    core = await fakeCore({ settings })
    const auth = await freshAuth()
    await auth.loadAuthSettings()
    expect(auth.enabledAuthModes.value).toEqual(modes)
    expect(auth.vaultInitialized.value).toBe(initialized)
    expect(auth.authMode.value).toBe(modes[0])
  })

  it('checkVaultStatus asks the core in its order and reports every file', async () => {
    core = await fakeCore({ settings: { enabled_auth_modes: ['password'], vault_initialized: true }, oldKey: 'b2xk' })
    core.putVault('vault-password.hold', 'secret1', 'secret1')
    const auth = await freshAuth()
    const status = await auth.checkVaultStatus()
    expect(core.names().slice(0, 5)).toEqual([
      'vault_exists',
      'old_key_exists',
      'vault_file_exists',
      'vault_file_exists',
      'vault_file_exists',
    ])
    expect(core.calls.slice(2, 5).map((c) => c.args.filename)).toEqual(['vault.hold', 'vault-biometric.hold', 'vault-password.hold'])
    expect(status).toEqual({
      exists: true,
      oldKeyExists: true,
      enabledModes: ['password'],
      initialized: true,
      hasOldVault: false,
      hasBiometricVault: false,
      hasPasswordVault: true,
    })
  })

  // The settings take the old key file's answer from the status's own reads: asked again after
  // them, the guard waited for one more round trip before every screen.
  it.each([
    ['a finished set-up', { enabled_auth_modes: ['biometric'], vault_initialized: true }, ['biometric'], true],
    ['a set-up over the old key file that ended early', undefined, ['password'], false],
  ])('checkVaultStatus of %s asks for the old key file once', async (_, settings, modes, initialized) => {
    core = await fakeCore({ settings, oldKey: 'b2xk' })
    core.putVault('vault-password.hold', 'secret1', 'secret1')
    const auth = await freshAuth()
    const status = await auth.checkVaultStatus()
    expect(core.names().filter((n) => n === 'old_key_exists')).toHaveLength(1)
    expect(status).toMatchObject({ oldKeyExists: true, enabledModes: modes, initialized })
  })

  it('getBiometryTypeName names every type', async () => {
    core = await fakeCore()
    const auth = await freshAuth()
    expect([0, 1, 2, 3, 4, 9].map(auth.getBiometryTypeName)).toEqual(['Biometric', 'Touch ID', 'Touch ID', 'Face ID', 'Iris', 'Biometric'])
  })

  it('a failing biometric bridge reports no biometrics', async () => {
    core = await fakeCore()
    core.state.failures.set('bridge:biometric.status', 'no sensor service')
    const auth = await freshAuth()
    expect(await auth.checkBiometryAvailable()).toEqual({ isAvailable: false, biometryType: 0 })
    expect(auth.biometryStatus.value).toEqual({ isAvailable: false, biometryType: 0 })
  })
})

describe('setupVault', () => {
  it('writes a password-only vault, installs the key and saves the settings in order', async () => {
    core = await fakeCore()
    const auth = await freshAuth()
    expect(await auth.setupVault(false, 'secret1')).toBe(true)
    expect(core.writes()).toEqual([
      'derive secret1',
      'save vault-password.hold',
      'set enabled_auth_modes',
      'set vault_initialized',
      'set vault_auth_mode',
    ])
    expect(core.vaultFile('vault-password.hold')).toEqual({ opensWith: 'secret1', password: 'secret1' })
    expect(core.vaultFile('vault-biometric.hold')).toBeNull()
    expect(core.state.settings).toEqual({ enabled_auth_modes: ['password'], vault_initialized: true, vault_auth_mode: 'password' })
    expect(auth.enabledAuthModes.value).toEqual(['password'])
    expect(core.state.key).toBe('pw:secret1')
  })

  it('with biometrics prompts for set-up and writes both vaults with one password', async () => {
    core = await fakeCore({ biometric: TOUCH_ID })
    const auth = await freshAuth()
    expect(await auth.setupVault(true, 'secret1')).toBe(true)
    expect(core.state.promptReasons).toEqual(['Verify biometric for setup'])
    expect(core.calls.find((c) => c.cmd === 'bridge:biometric.authenticate')!.args).toEqual({
      reason: 'Verify biometric for setup',
      allowDeviceCredential: true,
      cancelTitle: 'Cancel',
      fallbackTitle: 'Use Passcode',
    })
    expect(core.vaultFile('vault-biometric.hold')).toEqual({ opensWith: BIO, password: 'secret1' })
    expect(core.vaultFile('vault-password.hold')).toEqual({ opensWith: 'secret1', password: 'secret1' })
    expect(core.state.settings!.enabled_auth_modes).toEqual(['biometric', 'password'])
    expect(core.writes().slice(0, 3)).toEqual(['derive secret1', 'save vault-password.hold', 'save vault-biometric.hold'])
  })

  it.each([
    ['5 characters', false, 'abcde', []],
    ['a euro sign', false, 'secret€1', []],
    ['1025 characters', false, 'a'.repeat(1025), []],
    ['a cancelled prompt', true, 'secret1', [false]],
  ])('refuses %s before writing anything', async (_, useBio, password, prompts) => {
    core = await fakeCore({ biometric: TOUCH_ID, prompts, oldKey: 'b2xk' })
    core.putVault('vault.hold', 'x', 'x')
    const auth = await freshAuth()
    expect(await auth.setupVault(useBio, password)).toBe(false)
    expect(core.writes()).toEqual([])
    expect(core.state.oldKey).toBe('b2xk')
    expect(core.vaultFile('vault.hold')).not.toBeNull()
  })

  it('accepts six characters, Latin-1 letters included', async () => {
    core = await fakeCore()
    const auth = await freshAuth()
    expect(await auth.setupVault(false, 'äöüßé1')).toBe(true)
    expect(core.vaultFile('vault-password.hold')!.password).toBe('äöüßé1')
  })

  it('over an old key file carries customers and sync configuration to the new key, then deletes the old files', async () => {
    core = await fakeCore({ oldKey: 'b2xkLWtleQ==' })
    core.putVault('vault.hold', 'legacy', 'legacy')
    core.addCustomer(1, { name: 'Anna', address: 'Main 1', postal_code: '1010', city: 'Wien', country: '' }, 'raw:b2xkLWtleQ==')
    core.addCustomer(2, { name: 'Bob', address: null, postal_code: null, city: null, country: null }, 'raw:b2xkLWtleQ==')
    core.state.syncFile = 'enc[raw:b2xkLWtleQ==]{"server_url":"nats://x"}'
    const auth = await freshAuth()
    expect(await auth.setupVault(false, 'secret1')).toBe(true)

    expect(core.readCustomer(1, 'pw:secret1')).toEqual({ name: 'Anna', address: 'Main 1', postal_code: '1010', city: 'Wien', country: '' })
    expect(core.readCustomer(2, 'pw:secret1')).toEqual({ name: 'Bob', address: null, postal_code: null, city: null, country: null })
    expect(core.state.syncFile).toBe('enc[pw:secret1]{"server_url":"nats://x"}')
    expect(core.state.oldKey).toBeNull()
    expect(core.vaultFile('vault.hold')).toBeNull()
    expect(core.writes()).toEqual([
      'save vault-password.hold',
      'set_encryption_key',
      'sync_load_config',
      'derive secret1',
      'sql.batch',
      'sync_save_config',
      'set enabled_auth_modes',
      'set vault_initialized',
      'set vault_auth_mode',
      'delete vault.hold',
      'delete_old_key',
    ])
  })

  it('a failed carry-over keeps the old key file, removes the new vault and locks', async () => {
    core = await fakeCore({ oldKey: 'b2xk' })
    core.addCustomer(1, { name: 'Anna', address: null, postal_code: null, city: null, country: null }, 'raw:b2xk')
    core.state.failures.set('bridge:sql.batch', 'disk I/O error')
    const auth = await freshAuth()
    expect(await auth.setupVault(false, 'secret1')).toBe(false)
    expect(core.state.oldKey).toBe('b2xk')
    expect(core.vaultFile('vault-password.hold')).toBeNull()
    expect(core.state.key).toBeNull()
    expect(core.readCustomer(1, 'raw:b2xk').name).toBe('Anna')
    expect(core.state.settings).toBeNull()

    // The next attempt starts from the same state and succeeds.
    expect(await auth.setupVault(false, 'secret1')).toBe(true)
    expect(core.readCustomer(1, 'pw:secret1').name).toBe('Anna')
    expect(core.state.oldKey).toBeNull()
  })

  it.each([
    ['password unlock', false],
    ['biometric and password unlock', true],
  ])('over an old key file with %s, ended after any step, is finished or repeated at the next start', async (_, useBiometric) => {
    const ANNA = { name: 'Anna', address: 'Main 1', postal_code: '1010', city: 'Wien', country: '' }
    const start = async (from?: FakeCore) => {
      core = await fakeCore({ oldKey: 'b2xk', biometric: TOUCH_ID, ...(from ? { previous: from } : {}) })
      if (!from) {
        core.putVault('vault.hold', 'legacy', 'legacy')
        core.addCustomer(1, ANNA, 'raw:b2xk')
        core.state.syncFile = 'enc[raw:b2xk]{"server_url":"nats://x"}'
      }
      return freshAuth()
    }
    await (await start()).setupVault(useBiometric, 'secret1')
    const writing = /^(bridge:vault\.save|bridge:store\.set|bridge:sql\.batch|bridge:sql\.commit|delete_vault_file|delete_old_key|sync_save_config)$/
    const steps = core.calls.map((c) => c.cmd).filter((cmd) => writing.test(cmd))
    const seen = new Map<string, number>()
    for (const cmd of steps) {
      const skip = seen.get(cmd) ?? 0
      seen.set(cmd, skip + 1)
      const auth = await start()
      core.state.crashAfter = { cmd, skip }
      await auth.setupVault(useBiometric, 'secret1')
      const next = await start(core)
      const status = await next.checkVaultStatus()
      const label = `after ${cmd} #${skip + 1}`
      if (!status.exists) {
        // Nothing was moved yet: set-up runs again, with any password.
        expect(status.oldKeyExists, label).toBe(true)
        expect(await next.setupVault(false, 'other12'), label).toBe(true)
        expect(core.readCustomer(1, 'pw:other12'), label).toEqual(ANNA)
        expect(core.state.syncFile, label).toBe('enc[pw:other12]{"server_url":"nats://x"}')
      } else {
        expect(next.enabledAuthModes.value, label).toContain('password')
        expect(await next.unlockVault('password', 'secret1'), label).toBe(true)
        expect(core.readCustomer(1, 'pw:secret1'), label).toEqual(ANNA)
        expect(core.state.syncFile, label).toBe('enc[pw:secret1]{"server_url":"nats://x"}')
        expect(core.state.key, label).toBe('pw:secret1')
        expect(core.state.oldKey, label).toBeNull()
        expect(core.vaultFile('vault.hold'), label).toBeNull()
        expect(next.vaultInitialized.value, label).toBe(true)
      }
    }
  })

  it('a failed write of the sync configuration puts the customers back', async () => {
    core = await fakeCore({ oldKey: 'b2xk' })
    core.addCustomer(1, { name: 'Anna', address: null, postal_code: null, city: null, country: null }, 'raw:b2xk')
    core.state.syncFile = 'enc[raw:b2xk]{}'
    core.state.failures.set('sync_save_config', 'No space left on device')
    const auth = await freshAuth()
    expect(await auth.setupVault(false, 'secret1')).toBe(false)
    expect(core.readCustomer(1, 'raw:b2xk').name).toBe('Anna')
    expect(core.state.syncFile).toBe('enc[raw:b2xk]{}')
    expect(core.state.oldKey).toBe('b2xk')
    expect(core.state.key).toBeNull()
  })
})

describe('unlock and sign-in', () => {
  async function installed(settings: Record<string, unknown>, biometric = TOUCH_ID) {
    core = await fakeCore({ settings: { vault_initialized: true, ...settings }, biometric })
    core.putVault('vault-password.hold', 'secret1', 'secret1')
    core.putVault('vault-biometric.hold', BIO, 'secret1')
  }

  it.each([
    ['the right password', 'password' as const, 'secret1', true],
    ['a wrong password', 'password' as const, 'wrong!!', false],
    ['no password', 'password' as const, undefined, false],
    ['biometrics', 'biometric' as const, undefined, true],
  ])('unlockVault with %s', async (_, mode, password, ok) => {
    await installed({ enabled_auth_modes: ['biometric', 'password'] })
    const auth = await freshAuth()
    expect(await auth.unlockVault(mode, password)).toBe(ok)
    expect(core.state.key).toBe(ok ? 'pw:secret1' : null)
    expect(core.names().filter((n) => n === 'bridge:vault.save')).toEqual([])
  })

  it('a missing password vault fails the password check', async () => {
    await installed({ enabled_auth_modes: ['biometric', 'password'] })
    core.files.delete('/data/vault-password.hold')
    const auth = await freshAuth()
    expect(await auth.unlockVault('password', 'secret1')).toBe(false)
    expect(core.state.key).toBeNull()
  })

  it('login with a password signs the user in and stores them', async () => {
    await installed({ enabled_auth_modes: ['password'] })
    users.rows = [{ id: 1, name: 'Anna' }]
    const auth = await freshAuth()
    expect(await auth.login(1, 'secret1', 'password')).toBe(true)
    expect(auth.currentUser.value).toEqual({ id: 1, name: 'Anna' })
    expect(auth.isLoggedIn.value).toBe(true)
    expect(JSON.parse(localStorage.getItem('user')!)).toEqual({ id: 1, name: 'Anna' })
    expect(localStorage.getItem('isAuthenticated')).toBe('true')
  })

  it('login with biometrics prompts with the type name and unlocks from the biometric vault', async () => {
    await installed({ enabled_auth_modes: ['biometric', 'password'] }, { isAvailable: true, biometryType: 3 })
    users.rows = [{ id: 1, name: 'Anna' }]
    const auth = await freshAuth()
    expect(await auth.login(1)).toBe(true)
    expect(core.state.promptReasons).toEqual(['Use Face ID to unlock'])
    expect(core.state.key).toBe('pw:secret1')
  })

  it.each([
    ['biometrics unavailable', { enabled_auth_modes: ['biometric'] }, { isAvailable: false, biometryType: 0 }, [], undefined, 'biometric', []],
    ['a cancelled prompt', { enabled_auth_modes: ['biometric'] }, TOUCH_ID, [false], undefined, 'biometric', ['Use Touch ID to unlock']],
    ['a mode not enabled', { enabled_auth_modes: ['biometric'] }, TOUCH_ID, [], 'secret1', 'password', []],
    ['a wrong password', { enabled_auth_modes: ['password'] }, TOUCH_ID, [], 'nope123', 'password', []],
  ] as const)('login fails with %s and leaves the vault locked', async (_, settings, bio, prompts, password, mode, reasons) => {
    await installed(settings, bio)
    core.state.prompts = [...prompts]
    users.rows = [{ id: 1, name: 'Anna' }]
    const auth = await freshAuth()
    expect(await auth.login(1, password, mode)).toBe(false)
    expect(core.state.promptReasons).toEqual(reasons)
    expect(core.state.key).toBeNull()
    expect(auth.isLoggedIn.value).toBe(false)
  })

  it('login for a user without a row and nothing stored fails and takes the key out again', async () => {
    await installed({ enabled_auth_modes: ['password'] })
    const auth = await freshAuth()
    expect(await auth.login(5, 'secret1', 'password')).toBe(false)
    expect(core.state.key).toBeNull()
  })

  it('login without a user id falls back to the stored user without rewriting storage', async () => {
    await installed({ enabled_auth_modes: ['password'] })
    localStorage.setItem('user', JSON.stringify({ id: 3, name: 'Cleo' }))
    const auth = await freshAuth()
    expect(await auth.login(undefined, 'secret1', 'password')).toBe(true)
    expect(auth.currentUser.value).toEqual({ id: 3, name: 'Cleo' })
    expect(localStorage.getItem('isAuthenticated')).toBeNull()
  })

  it('logout locks the core and clears the user everywhere', async () => {
    await installed({ enabled_auth_modes: ['password'] })
    users.rows = [{ id: 1, name: 'Anna' }]
    const auth = await freshAuth()
    await auth.login(1, 'secret1', 'password')
    await auth.logout()
    expect(core.state.key).toBeNull()
    expect(auth.currentUser.value).toBeNull()
    expect(auth.isLoggedIn.value).toBe(false)
    expect(localStorage.getItem('user')).toBeNull()
    expect(localStorage.getItem('isAuthenticated')).toBeNull()
  })

  it('register creates the user and signs them in without touching the vault', async () => {
    core = await fakeCore()
    const auth = await freshAuth()
    expect(await auth.register('Dora')).toEqual({ id: 1, name: 'Dora' })
    expect(auth.currentUser.value).toEqual({ id: 1, name: 'Dora' })
    expect(core.calls).toEqual([])
  })

  it('restoreSession needs the stored flag and unlocks with the chosen method', async () => {
    await installed({ enabled_auth_modes: ['biometric', 'password'] })
    const auth = await freshAuth()
    expect(await auth.restoreSession('secret1', 'password')).toBe(false)
    localStorage.setItem('isAuthenticated', 'true')
    localStorage.setItem('user', JSON.stringify({ id: 1, name: 'Anna' }))
    expect(await auth.restoreSession('wrong!!', 'password')).toBe(false)
    expect(await auth.restoreSession()).toBe(true)
    expect(core.state.promptReasons).toEqual(['Authenticate to access your data'])
    expect(auth.currentUser.value).toEqual({ id: 1, name: 'Anna' })
  })

  it('restoreSession passes on an unreadable stored user and takes the key out again', async () => {
    await installed({ enabled_auth_modes: ['password'] })
    localStorage.setItem('isAuthenticated', 'true')
    localStorage.setItem('user', '{broken')
    const auth = await freshAuth()
    await expect(auth.restoreSession('secret1', 'password')).rejects.toThrow(SyntaxError)
    expect(core.state.key).toBeNull()
  })
})

describe('the reason of a refused set-up, unlock or sign-in', () => {
  const BOTH = { enabled_auth_modes: ['biometric', 'password'], vault_initialized: true }
  const NO_BIOMETRY = { isAvailable: false, biometryType: 0 }
  type Call =
    | ['setupVault', boolean, string]
    | ['unlockVault', 'biometric' | 'password', string?]
    | ['login', number, string?, ('biometric' | 'password')?]
  interface Case {
    case: string
    /** With settings, both vault files hold "secret1"; without, nothing is set up. */
    settings?: Record<string, unknown>
    biometric?: FakeCoreOptions['biometric']
    prompts?: boolean[]
    fails?: [call: string, text: string]
    call: Call
    error: string
  }
  const UNSUPPORTED = 'Password contains a character that cannot be stored; only characters up to U+00FF are allowed'
  const cases: Case[] = [
    { case: 'a set-up with 5 characters', call: ['setupVault', false, 'abcde'], error: 'Password must be at least 6 characters' },
    { case: 'a set-up with a euro sign', call: ['setupVault', false, 'secret€1'], error: UNSUPPORTED },
    { case: 'a set-up whose prompt is cancelled', prompts: [false], call: ['setupVault', true, 'secret1'], error: 'Biometric verification failed' },
    {
      case: 'a set-up whose vault cannot be written',
      fails: ['bridge:vault.save', 'No space left on device'],
      call: ['setupVault', false, 'secret1'],
      error: 'No space left on device',
    },
    { case: 'an unlock with a wrong password', settings: BOTH, call: ['unlockVault', 'password', 'wrong!!'], error: 'Invalid password' },
    {
      case: 'an unlock without a password',
      settings: BOTH,
      call: ['unlockVault', 'password'],
      error: 'Password required for password mode unlock',
    },
    {
      case: 'an unlock whose vault cannot be read',
      settings: BOTH,
      fails: ['bridge:vault.initialize', 'Permission denied'],
      call: ['unlockVault', 'biometric'],
      error: 'Permission denied',
    },
    {
      case: 'a sign-in without biometrics',
      settings: BOTH,
      biometric: NO_BIOMETRY,
      call: ['login', 1, undefined, 'biometric'],
      error: 'Biometric not available on this device',
    },
    {
      case: 'a sign-in whose prompt is cancelled',
      settings: BOTH,
      prompts: [false],
      call: ['login', 1, undefined, 'biometric'],
      error: 'Biometric verification failed',
    },
    {
      case: 'a sign-in with a method not enabled',
      settings: { enabled_auth_modes: ['biometric'] },
      call: ['login', 1, 'secret1', 'password'],
      error: 'Chosen auth mode is not enabled',
    },
    { case: 'a sign-in with a wrong password', settings: BOTH, call: ['login', 1, 'wrong!!', 'password'], error: 'Invalid password' },
    { case: 'a sign-in of a user without a row', settings: BOTH, call: ['login', 5, 'secret1', 'password'], error: 'No user to sign in' },
  ]

  it.each(cases)('$case: the result gives it, and the plain form false', async ({ settings, biometric, prompts, fails, call, error }) => {
    const [method, ...args] = call
    for (const form of ['Result', ''] as const) {
      core = await fakeCore({ settings, biometric: biometric ?? TOUCH_ID, prompts })
      if (settings) {
        core.putVault('vault-password.hold', 'secret1', 'secret1')
        core.putVault('vault-biometric.hold', BIO, 'secret1')
      }
      if (fails) core.state.failures.set(...fails)
      users.rows = [{ id: 1, name: 'Anna' }]
      const auth = await freshAuth()
      const run = auth[`${method}${form}`] as (...a: unknown[]) => Promise<unknown>
      expect(await run(...args)).toEqual(form === 'Result' ? { success: false, error } : false)
      expect(core.state.key).toBeNull()
      expect(auth.isLoggedIn.value).toBe(false)
    }
  })

  it.each([
    ['setupVaultResult', [false, 'secret1']],
    ['unlockVaultResult', ['password', 'secret1']],
    ['loginResult', [1, 'secret1', 'password']],
  ] as const)('%s gives success without an error', async (method, args) => {
    core = await fakeCore({ settings: { enabled_auth_modes: ['password'], vault_initialized: true } })
    if (method !== 'setupVaultResult') core.putVault('vault-password.hold', 'secret1', 'secret1')
    users.rows = [{ id: 1, name: 'Anna' }]
    const auth = await freshAuth()
    expect(await (auth[method] as (...a: unknown[]) => Promise<unknown>)(...args)).toEqual({ success: true })
    expect(core.state.key).toBe('pw:secret1')
  })
})

describe('unlock methods', () => {
  async function signedIn(modes: string[], biometricPassword = 'secret1') {
    core = await fakeCore({ settings: { enabled_auth_modes: modes, vault_initialized: true }, biometric: TOUCH_ID })
    if (modes.includes('password')) core.putVault('vault-password.hold', 'secret1', 'secret1')
    if (modes.includes('biometric')) core.putVault('vault-biometric.hold', BIO, biometricPassword)
    core.state.key = `pw:${modes[0] === 'biometric' ? biometricPassword : 'secret1'}`
    const auth = await freshAuth()
    await auth.loadAuthSettings()
    return auth
  }

  it('enabling biometrics with the right password writes the biometric vault', async () => {
    const auth = await signedIn(['password'])
    expect(await auth.enableAuthMode('biometric', 'secret1')).toEqual({ success: true })
    expect(core.state.promptReasons).toEqual(['Verify biometric to enable'])
    expect(core.vaultFile('vault-biometric.hold')).toEqual({ opensWith: BIO, password: 'secret1' })
    expect(core.state.settings!.enabled_auth_modes).toEqual(['password', 'biometric'])
  })

  it.each([
    ['a wrong current password', ['password'], 'biometric', 'wrong!!', true, 'Current password is incorrect'],
    ['no current password', ['password'], 'biometric', undefined, true, 'Current password required'],
    ['biometrics unavailable', ['password'], 'biometric', 'secret1', false, 'Biometric not available on this device'],
    ['a short new password', ['biometric'], 'password', 'abcde', true, 'Password must be at least 6 characters'],
    ['a new password of 1025 characters', ['biometric'], 'password', 'p'.repeat(1025), true, 'Password must be at most 1024 characters'],
  ] as const)('enabling fails with %s and changes no file', async (_, modes, mode, password, available, error) => {
    const auth = await signedIn([...modes])
    core.state.biometric = available ? TOUCH_ID : { isAvailable: false, biometryType: 0 }
    const before = JSON.stringify([...core.files])
    expect(await auth.enableAuthMode(mode, password)).toEqual({ success: false, error })
    expect(JSON.stringify([...core.files])).toBe(before)
    expect(core.writes()).toEqual([])
  })

  it('enabling a mode requires an unlocked vault', async () => {
    const auth = await signedIn(['password'])
    core.state.key = null
    expect(await auth.enableAuthMode('biometric', 'secret1')).toEqual({
      success: false,
      error: 'Vault must be unlocked to enable new auth mode',
    })
  })

  it('adding a password to a biometric-only vault moves the data to the new password', async () => {
    const auth = await signedIn(['biometric'], 'device-pw')
    core.addCustomer(1, { name: 'Anna', address: 'Main 1', postal_code: null, city: null, country: null }, 'pw:device-pw')
    core.state.syncFile = 'enc[pw:device-pw]{}'
    expect(await auth.enableAuthMode('password', 'chosen1')).toEqual({ success: true })
    expect(core.vaultFile('vault-password.hold')).toEqual({ opensWith: 'chosen1', password: 'chosen1' })
    expect(core.vaultFile('vault-biometric.hold')).toEqual({ opensWith: BIO, password: 'chosen1' })
    expect(core.state.key).toBe('pw:chosen1')
    expect(core.readCustomer(1, 'pw:chosen1')).toMatchObject({ name: 'Anna', address: 'Main 1' })
    expect(core.state.syncFile).toBe('enc[pw:chosen1]{}')
    expect(core.state.settings!.enabled_auth_modes).toEqual(['biometric', 'password'])
  })

  it('a failed carry-over while adding a password leaves everything as it was', async () => {
    const auth = await signedIn(['biometric'], 'device-pw')
    core.addCustomer(1, { name: 'Anna', address: null, postal_code: null, city: null, country: null }, 'pw:device-pw')
    core.state.failures.set('bridge:sql.batch', 'database is locked')
    expect(await auth.enableAuthMode('password', 'chosen1')).toEqual({ success: false, error: 'database is locked' })
    expect(core.vaultFile('vault-password.hold')).toBeNull()
    expect(core.vaultFile('vault-biometric.hold')!.password).toBe('device-pw')
    expect(core.state.key).toBe('pw:device-pw')
    expect(core.readCustomer(1, 'pw:device-pw').name).toBe('Anna')
    expect(auth.enabledAuthModes.value).toEqual(['biometric'])
  })

  it.each([
    ['password', ['biometric', 'password'], [true], { success: false, error: 'Password authentication cannot be disabled' }, true],
    ['biometrics not enabled', ['password'], [true], { success: true }, false],
    ['a cancelled prompt', ['biometric', 'password'], [false], { success: false, error: 'Biometric verification failed' }, true],
    ['biometrics', ['biometric', 'password'], [true], { success: true }, false],
  ] as const)('disabling %s', async (label, modes, prompts, result, biometricVaultLeft) => {
    const auth = await signedIn([...modes])
    core.state.prompts = [...prompts]
    expect(await auth.disableAuthMode(label === 'password' ? 'password' : 'biometric')).toEqual(result)
    expect(core.vaultFile('vault-biometric.hold') !== null).toBe(biometricVaultLeft && modes.includes('biometric'))
    if (label === 'biometrics') expect(auth.enabledAuthModes.value).toEqual(['password'])
  })

  it('a password change rewrites both vaults and keeps every protected field readable', async () => {
    const auth = await signedIn(['biometric', 'password'])
    core.addCustomer(1, { name: 'Anna', address: 'Main 1', postal_code: '1010', city: 'Wien', country: 'AT' }, 'pw:secret1')
    core.state.syncFile = 'enc[pw:secret1]{"a":1}'
    expect(await auth.changePassword('secret1', 'newpass')).toEqual({ success: true })
    expect(core.vaultFile('vault-password.hold')).toEqual({ opensWith: 'newpass', password: 'newpass' })
    expect(core.vaultFile('vault-biometric.hold')).toEqual({ opensWith: BIO, password: 'newpass' })
    expect(core.state.key).toBe('pw:newpass')
    expect(core.readCustomer(1, 'pw:newpass')).toEqual({ name: 'Anna', address: 'Main 1', postal_code: '1010', city: 'Wien', country: 'AT' })
    expect(core.state.syncFile).toBe('enc[pw:newpass]{"a":1}')
    expect(await auth.unlockVault('password', 'secret1')).toBe(false)
    expect(await auth.unlockVault('password', 'newpass')).toBe(true)
    // The new password vault is swapped in over the old one; no moment without a vault.
    expect(core.writes().filter((w) => w.startsWith('delete'))).toEqual([])
  })

  it.each([
    ['a wrong current password', 'wrong!!', 'newpass', 'Current password is incorrect'],
    ['a short new password', 'secret1', 'abcde', 'New password must be at least 6 characters'],
    ['a euro sign in the new password', 'secret1', 'newpass€', 'Password contains a character that cannot be stored; only characters up to U+00FF are allowed'],
    ['a new password of 1025 characters', 'secret1', 'n'.repeat(1025), 'Password must be at most 1024 characters'],
  ])('a password change with %s changes no file', async (_, current, next, error) => {
    const auth = await signedIn(['biometric', 'password'])
    const before = JSON.stringify([...core.files])
    expect(await auth.changePassword(current, next)).toEqual({ success: false, error })
    expect(JSON.stringify([...core.files])).toBe(before)
    expect(core.state.key).toBe('pw:secret1')
  })

  it('a password change needs password unlock', async () => {
    const auth = await signedIn(['biometric'])
    expect(await auth.changePassword('secret1', 'newpass')).toEqual({
      success: false,
      error: 'Password authentication is not enabled',
    })
  })

  // Enough fields for two bulk reads: 1001 customers with five fields each.
  function manyCustomers(key: string) {
    for (let id = 1; id <= 1001; id++) {
      core.addCustomer(id, { name: `Kunde ${id}`, address: `Gasse ${id}`, postal_code: String(1000 + id), city: 'Graz', country: 'AT' }, key)
    }
  }

  it('a password change reads the customers in bulk and leaves a field the old key cannot read as stored', async () => {
    const auth = await signedIn(['password'])
    manyCustomers('pw:secret1')
    core.state.customers[6].city = 'enc[pw:elsewhere]Linz'
    expect(await auth.changePassword('secret1', 'newpass')).toEqual({ success: true })

    const batches = (cmd: string, key: string) => core.calls.filter((c) => c.cmd === cmd).map((c) => (c.args[key] as string[]).length)
    expect(batches('decrypt_data_batch', 'ciphertexts')).toEqual([5000, 5])
    expect(batches('encrypt_data_batch', 'plaintexts')).toEqual([5000, 4])
    expect(core.names().filter((n) => n === 'decrypt_data' || n === 'encrypt_data')).toEqual([])
    expect(core.writes().filter((w) => w === 'sql.batch')).toHaveLength(1)
    // Every customer carried over is queued for the other devices, with its new ciphertexts.
    expect(core.state.outbox).toHaveLength(1001)
    expect(JSON.parse(core.state.outbox[1000].payload)).toMatchObject({ id: 1001, name: core.state.customers[1000].name })
    expect(core.readCustomer(1001, 'pw:newpass')).toEqual({ name: 'Kunde 1001', address: 'Gasse 1001', postal_code: '2001', city: 'Graz', country: 'AT' })
    expect(core.readCustomer(7, 'pw:newpass')).toMatchObject({ name: 'Kunde 7', city: undefined })
    expect(core.state.customers[6].city).toBe('enc[pw:elsewhere]Linz')
  })

  it('a customer another connection writes while the fields move keeps that write', async () => {
    const auth = await signedIn(['password'])
    core.addCustomer(1, { name: 'Anna', address: null, postal_code: null, city: null, country: null }, 'pw:secret1')
    core.addCustomer(2, { name: 'Bob', address: null, postal_code: null, city: null, country: null }, 'pw:secret1')
    core.set('encrypt_data_batch', (a: { plaintexts: string[] }) => {
      // The sync engine applies a change of Bob's meanwhile.
      Object.assign(core.state.customers[1], { name: 'enc[pw:secret1]Robert', updated_at: '2025-02-02T00:00:00.000Z' })
      return a.plaintexts.map((p) => ({ ok: `enc[pw:newpass]${p}` }))
    })
    expect(await auth.changePassword('secret1', 'newpass')).toEqual({ success: true })
    expect(core.readCustomer(1, 'pw:newpass').name).toBe('Anna')
    expect(core.state.customers[1].name).toBe('enc[pw:secret1]Robert')
    expect(core.state.outbox.map((o) => o.entity_uuid)).toEqual(['uuid-1'])
  })

  it.each([
    ['reading the customers', 'decrypt_data_batch', 0],
    ['encrypting the second part of the fields', 'encrypt_data_batch', 1],
  ])('a password change that fails while %s changes no customer and keeps the old password', async (_, failing, skip) => {
    const auth = await signedIn(['password'])
    manyCustomers('pw:secret1')
    const before = JSON.stringify(core.state.customers)
    core.state.failuresAfter.set(failing, { skip, text: 'database is locked' })
    expect(await auth.changePassword('secret1', 'newpass')).toEqual({ success: false, error: 'database is locked' })
    expect(JSON.stringify(core.state.customers)).toBe(before)
    expect(core.state.key).toBe('pw:secret1')
    expect(core.vaultFile('vault-password.hold')).toEqual({ opensWith: 'secret1', password: 'secret1' })
    expect(await auth.changePassword('secret1', 'newpass')).toEqual({ success: true })
    expect(core.readCustomer(500, 'pw:newpass').name).toBe('Kunde 500')
  })

  it.each([
    ['writing the new password vault', 'bridge:vault.save'],
    ['moving the data', 'bridge:sql.batch'],
  ])('a password change that fails while %s leaves the old password working', async (_, failing) => {
    const auth = await signedIn(['biometric', 'password'])
    core.addCustomer(1, { name: 'Anna', address: null, postal_code: null, city: null, country: null }, 'pw:secret1')
    core.state.failures.set(failing, 'No space left on device')
    expect(await auth.changePassword('secret1', 'newpass')).toEqual({ success: false, error: 'No space left on device' })
    expect(core.vaultFile('vault-password.hold')).toEqual({ opensWith: 'secret1', password: 'secret1' })
    expect(core.vaultFile('vault-biometric.hold')).toEqual({ opensWith: BIO, password: 'secret1' })
    expect(core.state.key).toBe('pw:secret1')
    expect(core.readCustomer(1, 'pw:secret1').name).toBe('Anna')
  })
})

describe('a password change that the process ends at any step', () => {
  const PLAIN = [
    { name: 'Anna', address: 'Main 1', postal_code: '1010', city: 'Wien', country: 'AT' },
    { name: 'Bob', address: null, postal_code: null, city: 'Graz', country: null },
    { name: 'Clara', address: 'Ring 2', postal_code: '8010', city: null, country: 'AT' },
  ]
  const SYNC = '{"server_url":"nats://127.0.0.1:4222"}'

  async function signedIn(modes: AuthModeList, previous?: FakeCore) {
    core = await fakeCore({
      settings: { enabled_auth_modes: modes, vault_initialized: true },
      biometric: TOUCH_ID,
      ...(previous ? { previous } : {}),
    })
    if (!previous) {
      core.putVault('vault-password.hold', 'secret1', 'secret1')
      if (modes.includes('biometric')) core.putVault('vault-biometric.hold', BIO, 'secret1')
      PLAIN.forEach((c, i) => core.addCustomer(i + 1, c, 'pw:secret1'))
      core.state.syncFile = `enc[pw:secret1]${SYNC}`
      core.state.key = 'pw:secret1'
    }
    const auth = await freshAuth()
    await auth.loadAuthSettings()
    return auth
  }

  function expectSettledOn(password: string, modes: AuthModeList) {
    expect(core.state.key).toBe(`pw:${password}`)
    PLAIN.forEach((c, i) => expect(core.readCustomer(i + 1, `pw:${password}`)).toEqual(c))
    expect(core.state.syncFile).toBe(`enc[pw:${password}]${SYNC}`)
    expect(core.vaultFile('vault-password.hold')).toStrictEqual({ opensWith: password, password })
    if (modes.includes('biometric')) expect(core.vaultFile('vault-biometric.hold')).toStrictEqual({ opensWith: BIO, password })
  }

  type AuthModeList = ('biometric' | 'password')[]
  it.each([
    ['with password unlock', ['password'] as AuthModeList],
    ['with biometric and password unlock', ['biometric', 'password'] as AuthModeList],
  ])('%s, the next unlock opens with the old password until the new vault is saved, then with the new one only', async (_, modes) => {
    await (await signedIn(modes)).changePassword('secret1', 'newpass')
    const steps = core.writeSteps()
    const saves = steps.filter((s) => s.label.startsWith('save')).map((s) => s.label)
    expect(saves).toEqual([
      ...(modes.includes('biometric') ? ['save vault-biometric.hold holding secret1 and next newpass'] : []),
      'save vault-password.hold holding secret1 and next newpass',
      'save vault-password.hold holding newpass',
      ...(modes.includes('biometric') ? ['save vault-biometric.hold holding newpass'] : []),
    ])
    const commit = steps.findIndex((s) => s.label === 'save vault-password.hold holding newpass')
    expect(steps.findIndex((s) => s.label === 'customers')).toBeLessThan(commit)
    expect(steps.findIndex((s) => s.cmd === 'sync_save_config')).toBeLessThan(commit)

    for (const [i, step] of steps.entries()) {
      const auth = await signedIn(modes)
      core.state.crashAfter = { cmd: step.cmd, skip: step.occurrence - 1 }
      // Its answer never reaches a screen: the process has ended.
      await auth.changePassword('secret1', 'newpass')
      const ended = core
      const [right, wrong] = i >= commit ? ['newpass', 'secret1'] : ['secret1', 'newpass']
      for (const via of modes) {
        const next = await signedIn(modes, ended)
        expect(await next.unlockVault('password', wrong), `${wrong} after ${step.label}`).toBe(false)
        expect(core.writes(), `a refused unlock writes nothing after ${step.label}`).toEqual([])
        expect(await next.unlockVault(via, via === 'password' ? right : undefined), `${via} after ${step.label}`).toBe(true)
        expectSettledOn(right, modes)
        // Settled once: the next unlock has nothing to do.
        const again = await signedIn(modes, core)
        expect(await again.unlockVault('password', right)).toBe(true)
        expect(core.writes()).toEqual([`derive ${right}`])
      }
    }
  })

  it('a failed write undoes the change, and one that ends the undo is finished by the next unlock', async () => {
    let auth = await signedIn(['biometric', 'password'])
    core.state.failures.set('sync_save_config', 'No space left on device')
    expect(await auth.changePassword('secret1', 'newpass')).toEqual({ success: false, error: 'No space left on device' })
    expectSettledOn('secret1', ['biometric', 'password'])

    auth = await signedIn(['biometric', 'password'])
    core.state.failures.set('sync_save_config', 'No space left on device')
    // The undo moves the customers back and ends there.
    core.state.crashAfter = { cmd: 'bridge:sql.commit', skip: 1 }
    expect((await auth.changePassword('secret1', 'newpass')).success).toBe(false)
    expect(core.readCustomer(1, 'pw:secret1').name).toBe('Anna')
    expect(core.vaultFile('vault-password.hold')!.next).toBe('newpass')
    const next = await signedIn(['biometric', 'password'], core)
    expect(await next.unlockVault('biometric')).toBe(true)
    expectSettledOn('secret1', ['biometric', 'password'])
  })

  it('an unlock that cannot write what it settles still unlocks with the right password, and the next one settles it', async () => {
    const auth = await signedIn(['password'])
    core.state.crashAfter = { cmd: 'bridge:sql.commit', skip: 0 }
    await auth.changePassword('secret1', 'newpass')
    const next = await signedIn(['password'], core)
    // The customers move back; the vault, in a folder that cannot be written, keeps naming the next password.
    core.state.failures.set('bridge:vault.save', 'Permission denied')
    expect(await next.unlockVault('password', 'secret1')).toBe(true)
    expect(core.state.key).toBe('pw:secret1')
    expect(core.readCustomer(2, 'pw:secret1').city).toBe('Graz')
    expect(core.vaultFile('vault-password.hold')!.next).toBe('newpass')
    const later = await signedIn(['password'], core)
    expect(await later.unlockVault('password', 'secret1')).toBe(true)
    expectSettledOn('secret1', ['password'])
  })
})
