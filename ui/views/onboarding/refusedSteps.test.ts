// Each sign-in screen says why an unlock or a set-up was refused: a catalog text for a refusal
// it knows, else what failed with the reason beneath it.
import { describe, expect, it, vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import type { FakeCore, FakeCoreOptions } from '@/test/fakeCore'
import { flushPromises, freshCore, mountView, quietScreenTests } from '@/test/mountView'

const data = vi.hoisted(() => ({ users: [] as { id: number; name: string; onboarding_completed: number }[] }))
vi.mock('@/data', () => ({
  listUsers: vi.fn(async () => [...data.users]),
  getUser: vi.fn(async (id: number) => data.users.find((u) => u.id === id) ?? null),
  createUser: vi.fn(),
  isOnboardingCompleted: vi.fn(async () => true),
}))
vi.setConfig({ testTimeout: 30_000 })

const BIO = __BIOMETRIC_VAULT_PASSWORD__
const TOUCH_ID = { isAvailable: true, biometryType: 2 }
const NO_BIOMETRY = { isAvailable: false, biometryType: 0 }
const ANNA = { id: 1, name: 'Anna', onboarding_completed: 1 }
const BOB = { id: 2, name: 'Bob', onboarding_completed: 1 }
const BOTH = { settings: { enabled_auth_modes: ['biometric', 'password'], vault_initialized: true } }

const SCREENS = {
  unlock: { load: () => import('@/vault/AuthView.vue'), at: '/auth' },
  setUp: { load: () => import('@/vault/SetupView.vue'), at: '/setup' },
  onboarding: { load: () => import('./SecurityStep.vue'), at: '/onboarding' },
}

const click = async (w: VueWrapper, selector: string) => {
  await w.find(selector).trigger('click')
  await flushPromises()
}
async function submitNewPassword(w: VueWrapper) {
  await w.find('input[name="password"]').setValue('secret1')
  await w.find('input[name="confirmPassword"]').setValue('secret1')
  await w.find('form').trigger('submit')
  await flushPromises()
}
function bothVaults(core: FakeCore) {
  core.putVault('vault-password.hold', 'secret1', 'secret1')
  core.putVault('vault-biometric.hold', BIO, 'secret1')
}

interface Case {
  case: string
  screen: keyof typeof SCREENS
  locale?: string
  users?: (typeof ANNA)[]
  core: FakeCoreOptions
  prepare?: (core: FakeCore) => void
  act: (w: VueWrapper, core: FakeCore) => Promise<void>
  message: string
  reason: string | null
}

const cases: Case[] = [
  {
    case: 'a biometric unlock whose vault file is gone',
    screen: 'unlock',
    users: [ANNA],
    core: { ...BOTH, biometric: TOUCH_ID },
    prepare: (core) => core.putVault('vault-password.hold', 'secret1', 'secret1'),
    act: (w) => click(w, '[data-test="unlock"]'),
    message: 'Authentication failed',
    reason: 'Password not found in vault',
  },
  {
    case: 'a biometric unlock on a machine without biometrics, in German',
    screen: 'unlock',
    locale: 'de',
    users: [ANNA],
    core: { ...BOTH, biometric: NO_BIOMETRY },
    prepare: bothVaults,
    act: (w) => click(w, '[data-test="unlock"]'),
    message: 'Biometrische Authentifizierung ist auf diesem Gerät nicht verfügbar.',
    reason: null,
  },
  {
    case: 'the right password with no user chosen',
    screen: 'unlock',
    users: [ANNA, BOB],
    core: { settings: { enabled_auth_modes: ['password'], vault_initialized: true } },
    prepare: bothVaults,
    act: async (w) => {
      await w.find('input[name="password"]').setValue('secret1')
      await w.find('form').trigger('submit')
      await flushPromises()
    },
    message: 'Invalid password',
    reason: 'No user to sign in',
  },
  {
    case: 'a set-up whose vault cannot be written',
    screen: 'setUp',
    core: { oldKey: 'b2xk' },
    act: async (w, core) => {
      core.state.failures.set('bridge:vault.save', 'No space left on device')
      await submitNewPassword(w)
    },
    message: 'Setup failed. Please try again.',
    reason: 'No space left on device',
  },
  {
    case: 'a set-up whose own biometric prompt is cancelled',
    screen: 'setUp',
    core: { oldKey: 'b2xk', biometric: TOUCH_ID, prompts: [true, false] },
    act: async (w) => {
      await submitNewPassword(w)
      await click(w, '[data-test="choose-biometric"]')
    },
    message: 'Biometric setup failed. Please try again.',
    reason: null,
  },
  {
    case: 'a first-run set-up whose vault cannot be written, in German',
    screen: 'onboarding',
    locale: 'de',
    core: {},
    act: async (w, core) => {
      core.state.failures.set('bridge:vault.save', 'No space left on device')
      await submitNewPassword(w)
    },
    message: 'Einrichtung fehlgeschlagen. Bitte erneut versuchen.',
    reason: 'No space left on device',
  },
  {
    case: 'a biometric unlock of a redo whose prompt is cancelled',
    screen: 'onboarding',
    core: { settings: { enabled_auth_modes: ['biometric'], vault_initialized: true }, biometric: TOUCH_ID, prompts: [false] },
    prepare: (core) => core.putVault('vault-biometric.hold', BIO, 'secret1'),
    act: (w) => click(w, '[data-test="unlock-biometric"]'),
    message: 'Authentication failed',
    reason: null,
  },
]

quietScreenTests()

describe('a refused step says why', () => {
  it.each(cases)('$screen: $case', async ({ screen, locale, users, core: options, prepare, act, message, reason }) => {
    data.users = users ?? []
    const core = await freshCore(options)
    prepare?.(core)
    const { load, at } = SCREENS[screen]
    const { wrapper, path } = await mountView(load, at, locale)
    await act(wrapper, core)
    expect(path()).toBe(at)
    expect(wrapper.find('[role="alert"]').text()).toBe(message)
    const shown = wrapper.find('[data-test="failure-reason"]')
    expect(shown.exists() ? shown.text() : null).toBe(reason)
    expect(core.state.key).toBeNull()
  })
})
