import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { recordingTransport } from '@/test/recordingTransport'
import { BridgeError, invoke } from '@/bridge/bridge'

// The guard's view of the vault module, reduced to what it uses; the vault status comes from
// the recorded core so the table can show which commands ran.
const auth = vi.hoisted(() => ({
  currentUser: null as unknown as { value: unknown },
  // What the page asked for at start; the guard may take it once.
  early: null as Promise<{ exists: boolean; oldKeyExists: boolean }> | null,
}))
vi.mock('@/vault/useAuth', async () => {
  const { ref } = await import('vue')
  auth.currentUser = ref(null)
  return {
    useAuth: () => ({
      currentUser: auth.currentUser,
      checkVaultStatus: async () => ({
        exists: await invoke<boolean>('vault_exists'),
        oldKeyExists: await invoke<boolean>('old_key_exists'),
      }),
      checkKeyFiles: async () => ({
        exists: await invoke<boolean>('vault_exists'),
        oldKeyExists: await invoke<boolean>('old_key_exists'),
      }),
      takeEarlyKeyFiles: () => {
        const early = auth.early
        auth.early = null
        return early
      },
      logout: async () => {},
    }),
  }
})

const { createAppRouter } = await import('./router')

const USER = JSON.stringify({ id: 3, name: 'Ada' })
const signedIn = { isAuthenticated: 'true', user: USER }
const fail = () => {
  throw 'core unavailable'
}
const vault = { vault_exists: true, old_key_exists: false }
const noVault = { vault_exists: false, old_key_exists: false }
const oldKeyOnly = { vault_exists: false, old_key_exists: true }
const STATUS = ['vault_exists', 'old_key_exists']

type Case = [
  name: string,
  storage: Record<string, string>,
  answers: Record<string, unknown>,
  target: string,
  finalPath: string,
  storageAfter: Record<string, string>,
  commands: string[],
]

const cases: Case[] = [
  ['fresh start with a vault goes to unlock', {}, vault, '/', '/auth', {}, STATUS],
  [
    'a stored flag over a locked vault is cleared',
    signedIn,
    { ...vault, is_vault_unlocked: false },
    '/customers',
    '/auth',
    {},
    ['is_vault_unlocked', ...STATUS],
  ],
  [
    'a failed lock check counts as locked',
    signedIn,
    { ...vault, is_vault_unlocked: fail },
    '/customers',
    '/auth',
    {},
    ['is_vault_unlocked', ...STATUS],
  ],
  ['old key without vault sends to set-up', {}, oldKeyOnly, '/customers', '/setup', {}, STATUS],
  ['old key without vault: unlock screen stays reachable', {}, oldKeyOnly, '/auth', '/auth', {}, []],
  ['old key without vault: onboarding stays reachable', {}, oldKeyOnly, '/onboarding', '/onboarding', {}, []],
  ['no vault and no old key: protected screen goes to unlock', {}, noVault, '/settings', '/auth', {}, STATUS],
  ['no vault and no old key: onboarding is reached directly', {}, noVault, '/onboarding', '/onboarding', {}, []],
  [
    'signed in with an unlocked vault: unlock screen goes home',
    signedIn,
    { ...vault, is_vault_unlocked: true },
    '/auth',
    '/',
    signedIn,
    ['is_vault_unlocked', ...STATUS],
  ],
  [
    'signed in: set-up goes home',
    signedIn,
    { ...vault, is_vault_unlocked: true },
    '/setup',
    '/',
    signedIn,
    [...STATUS, 'is_vault_unlocked', ...STATUS],
  ],
  [
    'signed in: onboarding goes home',
    signedIn,
    { ...vault, is_vault_unlocked: true },
    '/onboarding',
    '/',
    signedIn,
    ['is_vault_unlocked', ...STATUS],
  ],
  [
    'signed in: an editor route passes',
    signedIn,
    { ...vault, is_vault_unlocked: true },
    '/invoices/new',
    '/invoices/new',
    signedIn,
    ['is_vault_unlocked', ...STATUS],
  ],
  [
    'a flag other than "true" counts as signed out and is left alone',
    { isAuthenticated: '1', user: USER },
    vault,
    '/customers',
    '/auth',
    { isAuthenticated: '1', user: USER },
    STATUS,
  ],
  ['a failed vault check sends protected targets to unlock', {}, { vault_exists: fail }, '/quotes', '/auth', {}, ['vault_exists']],
  ['a failed vault check lets unprotected targets through', {}, { vault_exists: fail }, '/nowhere', '/nowhere', {}, ['vault_exists']],
  ['an unknown path passes with an empty screen', {}, vault, '/no/such/screen', '/no/such/screen', {}, STATUS],
  ['an unknown path with only an old key goes to set-up', {}, oldKeyOnly, '/nowhere', '/setup', {}, STATUS],
  [
    'signed in with only an old key ends on set-up instead of redirecting forever',
    signedIn,
    { ...oldKeyOnly, is_vault_unlocked: true },
    '/',
    '/setup',
    signedIn,
    ['is_vault_unlocked', ...STATUS, ...STATUS],
  ],
  [
    'an unreadable stored user signs out',
    { isAuthenticated: 'true', user: '{not json' },
    { ...vault, is_vault_unlocked: true },
    '/customers',
    '/auth',
    {},
    ['is_vault_unlocked', ...STATUS],
  ],
]

function storageSnapshot(): Record<string, string> {
  return Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)!]))
}

describe('route guard', () => {
  beforeEach(() => {
    localStorage.clear()
    auth.currentUser.value = null
    auth.early = null
    vi.spyOn(console, 'log').mockImplementation(() => {})
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => vi.restoreAllMocks())

  it.each(cases)('%s', async (_name, storage, answers, target, finalPath, storageAfter, commands) => {
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v)
    const core = recordingTransport({ ...answers })
    const router = createAppRouter(createMemoryHistory())
    await router.push(target)
    expect(router.currentRoute.value.path).toBe(finalPath)
    expect(storageSnapshot()).toEqual(storageAfter)
    expect(core.names()).toEqual(commands)
  })

  it('answers the first navigation from the key files asked at start, and no later one', async () => {
    auth.early = Promise.resolve({ exists: false, oldKeyExists: true })
    const core = recordingTransport({ ...vault })
    const router = createAppRouter(createMemoryHistory())
    await router.push('/customers')
    expect(router.currentRoute.value.path).toBe('/setup')
    expect(core.names()).toEqual([])
    await router.push('/products')
    expect(router.currentRoute.value.path).toBe('/auth')
    expect(core.names()).toEqual(STATUS)
  })

  it('lets a signed-in first navigation drop the key files asked at start', async () => {
    localStorage.setItem('isAuthenticated', 'true')
    localStorage.setItem('user', USER)
    auth.early = Promise.resolve({ exists: false, oldKeyExists: true })
    recordingTransport({ ...vault, is_vault_unlocked: true })
    const router = createAppRouter(createMemoryHistory())
    await router.push('/customers')
    expect(router.currentRoute.value.path).toBe('/customers')
    expect(auth.early).toBeNull()
  })

  it('restores the signed-in user from storage and resolves parameter routes', async () => {
    localStorage.setItem('isAuthenticated', 'true')
    localStorage.setItem('user', USER)
    recordingTransport({ ...vault, is_vault_unlocked: true })
    const router = createAppRouter(createMemoryHistory())
    await router.push('/invoices/12')
    expect(router.currentRoute.value.name).toBe('edit-invoice')
    expect(router.currentRoute.value.params.id).toBe('12')
    expect(auth.currentUser.value).toEqual({ id: 3, name: 'Ada' })
    await router.push('/quotes/new')
    expect(router.currentRoute.value.name).toBe('new-quote')
  })

  it('clears the shared user and says why when the vault is locked', async () => {
    localStorage.setItem('isAuthenticated', 'true')
    localStorage.setItem('user', USER)
    auth.currentUser.value = { id: 3, name: 'Ada' }
    recordingTransport({ ...vault, is_vault_unlocked: false })
    const router = createAppRouter(createMemoryHistory())
    await router.push('/customers')
    expect(auth.currentUser.value).toBeNull()
    expect(console.log).toHaveBeenCalledWith(
      'Vault is locked but localStorage says authenticated - clearing auth state',
    )
  })

  it('logs failures of the core to the console only', async () => {
    localStorage.setItem('isAuthenticated', 'true')
    recordingTransport({ is_vault_unlocked: fail, vault_exists: fail })
    const router = createAppRouter(createMemoryHistory())
    await router.push('/products')
    expect(router.currentRoute.value.path).toBe('/auth')
    expect(console.error).toHaveBeenCalledWith('Failed to check vault lock status:', new BridgeError('core unavailable'))
    expect(console.error).toHaveBeenCalledWith('Vault check failed in router guard:', new BridgeError('core unavailable'))
  })
})
