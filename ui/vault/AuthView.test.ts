import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { FakeCore, FakeCoreOptions } from '@/test/fakeCore'
import { flushPromises, freshCore, mountView, quietScreenTests } from '@/test/mountView'

const data = vi.hoisted(() => ({
  users: [] as { id: number; name: string; onboarding_completed: number }[],
  failList: null as string | null,
}))
vi.mock('@/data', () => ({
  listUsers: vi.fn(async () => {
    if (data.failList) throw data.failList
    return [...data.users].sort((a, b) => a.name.localeCompare(b.name))
  }),
  getUser: vi.fn(async (id: number) => data.users.find((u) => u.id === id) ?? null),
  createUser: vi.fn(),
  isOnboardingCompleted: vi.fn(async (id: number) => data.users.find((u) => u.id === id)?.onboarding_completed === 1),
}))

// Each test loads the screen's modules afresh.
vi.setConfig({ testTimeout: 30_000 })

const BIO = __BIOMETRIC_VAULT_PASSWORD__
let core: FakeCore

async function installed(modes: string[], options: FakeCoreOptions = {}) {
  core = await freshCore({
    settings: { enabled_auth_modes: modes, vault_initialized: true },
    biometric: { isAvailable: true, biometryType: 2 },
    ...options,
  })
  if (modes.includes('password')) core.putVault('vault-password.hold', 'secret1', 'secret1')
  if (modes.includes('biometric')) core.putVault('vault-biometric.hold', BIO, 'secret1')
}
const open = () => mountView(() => import('./AuthView.vue'), '/auth')

quietScreenTests()
beforeEach(() => {
  data.users = []
  data.failList = null
})

describe('AuthView start-up', () => {
  it.each([
    ['a first run', false, null, [], '/onboarding'],
    ['users without a vault', false, null, [{ id: 1, name: 'Anna', onboarding_completed: 1 }], '/setup'],
    ['an old key file', false, 'b2xk', [{ id: 1, name: 'Anna', onboarding_completed: 1 }], '/setup'],
    ['an old key file and no users', false, 'b2xk', [], '/setup'],
    ['a vault without users', true, null, [], '/onboarding'],
  ])('sends %s on', async (_, withVault, oldKey, users, target) => {
    core = await freshCore({ oldKey: oldKey ?? undefined })
    if (withVault) core.putVault('vault-password.hold', 'secret1', 'secret1')
    data.users = users
    const { path } = await open()
    expect(path()).toBe(target)
  })

  it('a failing start-up leads to onboarding without an error on screen', async () => {
    await installed(['password'])
    data.failList = 'no such table: users'
    const { path, wrapper } = await open()
    expect(path()).toBe('/onboarding')
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
  })

  it('leaving the screen while start-up waits navigates nowhere', async () => {
    await installed(['password'])
    let release!: () => void
    core.set('vault_exists', () => new Promise((ok) => (release = () => ok(false))))
    const { wrapper, router } = await open()
    const push = vi.spyOn(router, 'push')
    wrapper.unmount()
    release()
    await flushPromises()
    expect(push).not.toHaveBeenCalled()
  })

  it('greets a single user, and lists several users by name', async () => {
    await installed(['password'])
    data.users = [{ id: 1, name: 'Anna', onboarding_completed: 1 }]
    let { wrapper } = await open()
    expect(wrapper.find('[data-test="greeting"]').text()).toMatch(/^Welcome back\s*Anna$/)
    expect(wrapper.find('select').exists()).toBe(false)
    wrapper.unmount()

    data.users.push({ id: 2, name: 'Bob', onboarding_completed: 1 })
    ;({ wrapper } = await open())
    expect(wrapper.findAll('option').map((o) => o.text())).toEqual(['Anna', 'Bob'])
    expect(wrapper.find('[data-test="greeting"]').exists()).toBe(false)
  })
})

describe('AuthView unlock', () => {
  beforeEach(() => {
    data.users = [{ id: 1, name: 'Anna', onboarding_completed: 1 }]
  })

  it('the right password signs in and goes home', async () => {
    await installed(['password'])
    const { wrapper, path, auth } = await open()
    await wrapper.find('input[name="password"]').setValue('secret1')
    await wrapper.find('[data-test="unlock"]').trigger('click')
    await flushPromises()
    expect(path()).toBe('/')
    expect(auth.currentUser.value).toMatchObject({ id: 1, name: 'Anna' })
    expect(core.state.key).toBe('pw:secret1')
  })

  it('an unlock that finishes an interrupted password change says so while it works', async () => {
    await installed(['password'])
    // A change that ended after the customers moved: the vault still opens with the old password.
    core.putVault('vault-password.hold', 'secret1', 'secret1')
    core.files.get('/data/vault-password.hold')!.clients.auth.next_password = [...'newpass'].map((c) => c.charCodeAt(0))
    core.addCustomer(1, { name: 'Anna', address: null, postal_code: null, city: null, country: null }, 'pw:newpass')
    let release!: () => void
    const held = new Promise<void>((ok) => (release = ok))
    core.set('encrypt_data_batch', async (a: { plaintexts: string[] }) => {
      await held
      return a.plaintexts.map((p) => ({ ok: `enc[pw:secret1]${p}` }))
    })
    const { wrapper, path } = await open()
    await wrapper.find('input[name="password"]').setValue('secret1')
    await wrapper.find('[data-test="unlock"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-test="finishing-change"]').text()).toBe('Finishing an interrupted password change…')
    release()
    await flushPromises()
    expect(path()).toBe('/')
    expect(wrapper.find('[data-test="finishing-change"]').exists()).toBe(false)
    expect(core.readCustomer(1, 'pw:secret1').name).toBe('Anna')
    expect(core.vaultFile('vault-password.hold')).toStrictEqual({ opensWith: 'secret1', password: 'secret1' })
  })

  it('a wrong password shows the error, keeps the field and leaves the vault locked', async () => {
    await installed(['password'])
    const { wrapper, path } = await open()
    await wrapper.find('input[name="password"]').setValue('wrong!!')
    await wrapper.find('[data-test="unlock"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[role="alert"]').text()).toBe('Invalid password')
    expect((wrapper.find('input[name="password"]').element as HTMLInputElement).value).toBe('wrong!!')
    expect(path()).toBe('/auth')
    expect(core.state.key).toBeNull()
  })

  it('an empty password disables the button, and Enter asks for the password', async () => {
    await installed(['password'])
    const { wrapper } = await open()
    expect(wrapper.find('[data-test="unlock"]').attributes('disabled')).toBeDefined()
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(wrapper.find('[role="alert"]').text()).toBe('Enter your password')
    expect(core.names()).not.toContain('derive_and_set_encryption_key')
  })

  it('focus waits where the user acts: the password field, or Unlock for biometrics', async () => {
    const focused = () => document.activeElement?.getAttribute('name') ?? document.activeElement?.getAttribute('data-test')
    await installed(['password'])
    let { wrapper } = await open()
    expect(focused()).toBe('password')
    wrapper.unmount()

    await installed(['biometric', 'password'])
    ;({ wrapper } = await open())
    expect(focused()).toBe('unlock')
    await wrapper.find('[data-test="method-password"]').trigger('click')
    await flushPromises()
    expect(focused()).toBe('password')
  })

  it('a user whose onboarding is not completed is sent to onboarding', async () => {
    data.users[0].onboarding_completed = 0
    await installed(['password'])
    const { wrapper, path } = await open()
    await wrapper.find('input[name="password"]').setValue('secret1')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(path()).toBe('/onboarding')
  })

  it('biometric unlock is the first method when enabled, and a cancelled prompt fails', async () => {
    await installed(['biometric', 'password'], { prompts: [false, true] })
    const { wrapper, path } = await open()
    expect(wrapper.find('[data-test="method-biometric"]').attributes('data-variant')).toBe('filled')
    expect(wrapper.text()).toContain('Use Touch ID to unlock')
    await wrapper.find('[data-test="unlock"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[role="alert"]').text()).toBe('Authentication failed')
    await wrapper.find('[data-test="unlock"]').trigger('click')
    await flushPromises()
    expect(path()).toBe('/')
    expect(core.state.promptReasons).toEqual(['Use Touch ID to unlock', 'Use Touch ID to unlock'])
  })

  it('switching method clears the error, and back to biometrics empties the password', async () => {
    await installed(['biometric', 'password'], { prompts: [false] })
    const { wrapper } = await open()
    await wrapper.find('[data-test="unlock"]').trigger('click')
    await flushPromises()
    await wrapper.find('[data-test="method-password"]').trigger('click')
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
    await wrapper.find('input[name="password"]').setValue('abc')
    await wrapper.find('[data-test="method-biometric"]').trigger('click')
    await wrapper.find('[data-test="method-password"]').trigger('click')
    expect((wrapper.find('input[name="password"]').element as HTMLInputElement).value).toBe('')
  })

  it('a method chosen while the screen still loads its settings is kept', async () => {
    await installed(['biometric', 'password'])
    let loads = 0
    let release!: () => void
    core.set('bridge:store.load', () => (++loads === 1 ? 7 : new Promise((ok) => (release = () => ok(7)))))
    const { wrapper } = await open()
    await wrapper.find('[data-test="method-password"]').trigger('click')
    release()
    await flushPromises()
    expect(wrapper.find('input[name="password"]').exists()).toBe(true)
  })

  it('with several users and none chosen, unlock succeeds only with a stored user', async () => {
    data.users.push({ id: 2, name: 'Bob', onboarding_completed: 1 })
    await installed(['password'])
    const { wrapper, path } = await open()
    await wrapper.find('input[name="password"]').setValue('secret1')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(wrapper.find('[role="alert"]').text()).toBe('Invalid password')
    expect(core.state.key).toBeNull()
    await wrapper.find('select').setValue('2')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(path()).toBe('/')
  })
})
