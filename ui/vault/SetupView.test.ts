import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { FakeCore, FakeCoreOptions } from '@/test/fakeCore'
import { flushPromises, freshCore, mountView } from '@/test/mountView'

vi.mock('@/data', () => ({ listUsers: vi.fn(async () => []), getUser: vi.fn(), createUser: vi.fn() }))
vi.setConfig({ testTimeout: 30_000 })

const BIO = __BIOMETRIC_VAULT_PASSWORD__
const TOUCH_ID = { isAvailable: true, biometryType: 2 }
let core: FakeCore

async function open(options: FakeCoreOptions = {}) {
  core = await freshCore({ oldKey: 'b2xk', ...options })
  return mountView(() => import('./SetupView.vue'), '/setup')
}

async function typePasswords(wrapper: Awaited<ReturnType<typeof open>>['wrapper'], pw: string, confirm: string) {
  await wrapper.find('input[name="password"]').setValue(pw)
  await wrapper.find('input[name="confirmPassword"]').setValue(confirm)
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

describe('SetupView', () => {
  it('shows one hint at a time and enables Continue only for a valid password', async () => {
    const { wrapper } = await open()
    const cases: [string, string, string | null, boolean][] = [
      ['', '', null, false],
      ['abcde', '', 'Password must be at least 6 characters', false],
      ['abcde', 'zzz', 'Password must be at least 6 characters', false],
      ['abcdef', '', null, false],
      ['abcdef', 'abcdeX', 'Passwords do not match', false],
      ['abc€def', 'abc€def', 'Use only characters up to U+00FF (Latin-1); symbols such as € cannot be stored', false],
      ['x'.repeat(1025), 'x'.repeat(1025), 'Password must be at most 1024 characters', false],
      ['x'.repeat(1024), 'x'.repeat(1024), null, true],
      ['abcdef', 'abcdef', null, true],
    ]
    for (const [pw, confirm, hint, enabled] of cases) {
      await typePasswords(wrapper, pw, confirm)
      const shown = wrapper.find('[data-test="hint"]')
      expect(shown.exists() ? shown.text() : null, `${pw} / ${confirm}`).toBe(hint)
      expect(wrapper.find('[data-test="continue"]').attributes('disabled') === undefined).toBe(enabled)
    }
  })

  it('without biometrics creates a password vault at once and goes to the unlock screen', async () => {
    const { wrapper, path } = await open()
    await typePasswords(wrapper, 'secret1', 'secret1')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(path()).toBe('/auth')
    expect(core.vaultFile('vault-password.hold')).toEqual({ opensWith: 'secret1', password: 'secret1' })
    expect(core.vaultFile('vault-biometric.hold')).toBeNull()
    expect(core.state.oldKey).toBeNull()
    expect(core.state.promptReasons).toEqual([])
    // Set-up leaves nobody signed in: the unlock screen derives the key again.
    expect(core.state.key).toBeNull()
  })

  it('with biometrics chosen asks twice and writes both vaults', async () => {
    const { wrapper, path } = await open({ biometric: TOUCH_ID })
    await typePasswords(wrapper, 'secret1', 'secret1')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(wrapper.text()).toContain('Use Touch ID?')
    await wrapper.find('[data-test="choose-biometric"]').trigger('click')
    await flushPromises()
    expect(core.state.promptReasons).toEqual(['Verify biometric to enable', 'Verify biometric for setup'])
    expect(path()).toBe('/auth')
    expect(core.vaultFile('vault-biometric.hold')).toEqual({ opensWith: BIO, password: 'secret1' })
    expect(core.state.settings!.enabled_auth_modes).toEqual(['biometric', 'password'])
  })

  it('a cancelled first prompt returns to the choice with the error and writes nothing', async () => {
    const { wrapper, path } = await open({ biometric: TOUCH_ID, prompts: [false] })
    await typePasswords(wrapper, 'secret1', 'secret1')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    await wrapper.find('[data-test="choose-biometric"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[role="alert"]').text()).toBe('Biometric setup failed. Please try again.')
    expect(wrapper.find('[data-test="choose-biometric"]').exists()).toBe(true)
    expect(core.files.size).toBe(0)
    expect(path()).toBe('/setup')

    await wrapper.find('[data-test="back"]').trigger('click')
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
    expect((wrapper.find('input[name="password"]').element as HTMLInputElement).value).toBe('secret1')
  })

  it('a failed set-up shows the failure on the step it came from, with the fields kept', async () => {
    const { wrapper, path } = await open()
    core.state.failures.set('bridge:vault.save', 'No space left on device')
    await typePasswords(wrapper, 'secret1', 'secret1')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(path()).toBe('/setup')
    expect(wrapper.find('[role="alert"]').text()).toBe('Setup failed. Please try again.')
    expect((wrapper.find('input[name="confirmPassword"]').element as HTMLInputElement).value).toBe('secret1')
    expect(core.state.oldKey).toBe('b2xk')
    expect(core.state.key).toBeNull()
  })
})
