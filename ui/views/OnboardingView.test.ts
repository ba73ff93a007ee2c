import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import type { FakeCore } from '@/test/fakeCore'
import { flushPromises, freshCore, mountView } from '@/test/mountView'

const db = vi.hoisted(() => ({
  users: [] as { id: number; name: string; onboarding_completed: number }[],
  company: new Map<number, Record<string, unknown>>(),
  calls: [] as unknown[][],
}))
vi.mock('@/data', () => ({
  listUsers: vi.fn(async () => [...db.users].sort((a, b) => a.name.localeCompare(b.name))),
  getUser: vi.fn(async (id: number) => db.users.find((u) => u.id === id) ?? null),
  getCompanyInfo: vi.fn(async (id: number) => db.company.get(id) ?? null),
  createUser: vi.fn(async (name: string) => {
    db.calls.push(['createUser', name])
    const id = db.users.length + 1
    db.users.push({ id, name, onboarding_completed: 0 })
    return id
  }),
  updateUserName: vi.fn(async (id: number, name: string) => void db.calls.push(['updateUserName', id, name])),
  saveCompanyInfo: vi.fn(async (info: Record<string, unknown>) => void db.calls.push(['saveCompanyInfo', info])),
  markOnboardingCompleted: vi.fn(async (id: number) => void db.calls.push(['markOnboardingCompleted', id])),
}))
vi.setConfig({ testTimeout: 30_000 })

let core: FakeCore
const open = () => mountView(() => import('./OnboardingView.vue'), '/onboarding')
const click = async (w: VueWrapper, sel: string) => {
  await w.find(sel).trigger('click')
  await flushPromises()
}
const stepOf = (w: VueWrapper) => w.find('[data-view="OnboardingView"]').attributes('data-step')

beforeEach(() => {
  db.users = []
  db.company.clear()
  db.calls = []
  localStorage.clear()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

describe('OnboardingView', () => {
  it('a first run creates the user only at completion and signs them in', async () => {
    core = await freshCore()
    const { wrapper, path, auth } = await open()
    await click(wrapper, '[data-test="get-started"]')

    await wrapper.find('input[name="userName"]').setValue('   ')
    await wrapper.find('form').trigger('submit')
    expect(stepOf(wrapper)).toBe('1')
    expect(wrapper.find('[role="alert"]').text()).toBe('Please enter your name')
    await wrapper.find('input[name="userName"]').setValue('Anna')
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
    await wrapper.find('form').trigger('submit')
    await flushPromises()

    await wrapper.find('input[name="companyName"]').setValue('Anna Design')
    await click(wrapper, '[data-test="skip"]')
    expect(stepOf(wrapper)).toBe('3')
    expect(wrapper.find('[data-step="security"]').attributes('data-mode')).toBe('setup')

    await wrapper.find('input[name="password"]').setValue('secret1')
    await wrapper.find('input[name="confirmPassword"]').setValue('secret1')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(wrapper.find('[data-test="success"]').exists()).toBe(true)
    expect(db.calls).toEqual([])
    await vi.advanceTimersByTimeAsync(1500)
    await flushPromises()
    expect(stepOf(wrapper)).toBe('4')

    await click(wrapper, '[data-test="start-using"]')
    expect(db.calls).toEqual([
      ['createUser', 'Anna'],
      ['markOnboardingCompleted', 1],
    ])
    expect(path()).toBe('/')
    expect(auth.currentUser.value).toEqual({ id: 1, name: 'Anna' })
    expect(core.vaultFile('vault-password.hold')).toEqual({ opensWith: 'secret1', password: 'secret1' })
    expect(core.state.key).toBe('pw:secret1')
  })

  it('a redo fills the forms for the user whose onboarding was reset and unlocks the vault', async () => {
    db.users = [
      { id: 1, name: 'Anna', onboarding_completed: 1 },
      { id: 2, name: 'Bob', onboarding_completed: 0 },
    ]
    db.company.set(2, { company_name: 'Bob & Co', city: 'Graz', tax_percentage: 20, logo: 'data:x', default_currency: 'CHF' })
    core = await freshCore({ settings: { enabled_auth_modes: ['password'], vault_initialized: true } })
    core.putVault('vault-password.hold', 'secret1', 'secret1')
    const { wrapper, path } = await open()
    await click(wrapper, '[data-test="get-started"]')
    expect((wrapper.find('input[name="userName"]').element as HTMLInputElement).value).toBe('Bob')
    await click(wrapper, '[data-test="next"]')
    expect((wrapper.find('input[name="companyName"]').element as HTMLInputElement).value).toBe('Bob & Co')
    expect((wrapper.find('input[name="taxPercentage"]').element as HTMLInputElement).value).toBe('20')
    await wrapper.find('input[name="city"]').setValue('Linz')
    await click(wrapper, '[data-test="next"]')

    expect(wrapper.find('[data-step="security"]').attributes('data-mode')).toBe('unlock')
    await wrapper.find('input[name="password"]').setValue('wrong!!')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(wrapper.find('[role="alert"]').text()).toBe('Invalid password')
    expect(stepOf(wrapper)).toBe('3')

    await wrapper.find('input[name="password"]').setValue('secret1')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    await vi.advanceTimersByTimeAsync(1500)
    await flushPromises()
    await click(wrapper, '[data-test="start-using"]')
    expect(db.calls.map((c) => c[0])).toEqual(['updateUserName', 'saveCompanyInfo', 'markOnboardingCompleted'])
    expect(db.calls[0]).toEqual(['updateUserName', 2, 'Bob'])
    expect(db.calls[1][1]).toMatchObject({ user_id: 2, company_name: 'Bob & Co', city: 'Linz', tax_percentage: 20, logo: 'data:x', default_currency: 'CHF' })
    expect(path()).toBe('/')
  })

  it('a tax percentage that is no number keeps the company step and says why; a German one is saved', async () => {
    core = await freshCore()
    core.putVault('vault-password.hold', 'secret1', 'secret1')
    core.state.key = 'pw:secret1'
    const { i18n } = await import('@/i18n')
    const { wrapper } = await open()
    i18n.global.locale.value = 'de'
    await click(wrapper, '[data-test="get-started"]')
    await wrapper.find('input[name="userName"]').setValue('Anna')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    await wrapper.find('input[name="taxPercentage"]').setValue('19 Prozent')
    await click(wrapper, '[data-test="next"]')
    expect(stepOf(wrapper)).toBe('2')
    expect(wrapper.find('[data-step="companyInfo"]').text()).toContain('Keine Zahl. Beispiel: 1.234,56')
    await wrapper.find('input[name="taxPercentage"]').setValue('7,7')
    await click(wrapper, '[data-test="next"]')
    expect(stepOf(wrapper)).toBe('4')
    await click(wrapper, '[data-test="start-using"]')
    expect(db.calls.find((c) => c[0] === 'saveCompanyInfo')?.[1]).toMatchObject({ tax_percentage: 7.7 })
  })

  it('an unlocked vault passes the security step over', async () => {
    core = await freshCore()
    core.putVault('vault-password.hold', 'secret1', 'secret1')
    core.state.key = 'pw:secret1'
    const { wrapper } = await open()
    await click(wrapper, '[data-test="get-started"]')
    await wrapper.find('input[name="userName"]').setValue('Anna')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    await click(wrapper, '[data-test="next"]')
    expect(stepOf(wrapper)).toBe('4')
  })

  it('a failed completion shows one error, stays on the last step and a retry creates no second user', async () => {
    core = await freshCore()
    core.state.key = 'pw:x'
    core.putVault('vault-password.hold', 'x', 'x')
    const data = await import('@/data')
    vi.mocked(data.markOnboardingCompleted).mockRejectedValueOnce('database is locked')
    const { wrapper, path } = await open()
    const { notificationBus } = await import('@/components/useNotification')
    const shown: unknown[] = []
    notificationBus.on('notify', (m) => shown.push(m))
    await click(wrapper, '[data-test="get-started"]')
    await wrapper.find('input[name="userName"]').setValue('Anna')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    await click(wrapper, '[data-test="next"]')
    await click(wrapper, '[data-test="start-using"]')
    expect(shown).toEqual([{ type: 'error', message: 'Registration failed' }])
    expect(stepOf(wrapper)).toBe('4')
    expect(path()).toBe('/onboarding')

    await click(wrapper, '[data-test="start-using"]')
    expect(db.calls.map((c) => c[0])).toEqual(['createUser', 'updateUserName', 'markOnboardingCompleted'])
    expect(db.users).toHaveLength(1)
    expect(path()).toBe('/')
  })
  async function toSecurity(wrapper: VueWrapper) {
    await click(wrapper, '[data-test="get-started"]')
    await wrapper.find('input[name="userName"]').setValue('Anna')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    await click(wrapper, '[data-test="next"]')
  }

  it('set-up with biometrics asks twice; a cancelled first prompt returns to the choice', async () => {
    core = await freshCore({ biometric: { isAvailable: true, biometryType: 3 }, prompts: [false] })
    const { wrapper } = await open()
    await toSecurity(wrapper)
    await wrapper.find('input[name="password"]').setValue('secret1')
    await wrapper.find('input[name="confirmPassword"]').setValue('secret1')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(wrapper.find('[data-test="choice"]').text()).toContain('Use Face ID?')
    await click(wrapper, '[data-test="choose-biometric"]')
    expect(wrapper.find('[role="alert"]').text()).toBe('Biometric setup failed. Please try again.')
    expect(core.files.size).toBe(0)
    await click(wrapper, '[data-test="choose-biometric"]')
    expect(core.state.promptReasons).toEqual(['Verify biometric to enable', 'Verify biometric to enable', 'Verify biometric for setup'])
    expect(wrapper.find('[data-test="success"]').exists()).toBe(true)
    expect(core.vaultFile('vault-biometric.hold')!.password).toBe('secret1')
  })

  it('a biometric-only vault is unlocked with biometrics on a redo', async () => {
    db.users = [{ id: 1, name: 'Anna', onboarding_completed: 0 }]
    core = await freshCore({
      settings: { enabled_auth_modes: ['biometric'], vault_initialized: true },
      biometric: { isAvailable: true, biometryType: 2 },
    })
    core.putVault('vault-biometric.hold', __BIOMETRIC_VAULT_PASSWORD__, 'device-pw')
    const { wrapper } = await open()
    await toSecurity(wrapper)
    await click(wrapper, '[data-test="unlock-biometric"]')
    expect(core.state.promptReasons).toEqual(['Authenticate to access your data'])
    expect(core.state.key).toBe('pw:device-pw')
    await vi.advanceTimersByTimeAsync(1500)
    await flushPromises()
    expect(stepOf(wrapper)).toBe('4')
  })
})

describe('OnboardingView company step', () => {
  it.each([
    ['en', 'The check digits do not match: a character is mistyped, or two are swapped.', '“QQ” (its 5th and 6th characters) is not a country code.'],
    ['de', 'Die Prüfziffern stimmen nicht: Ein Zeichen ist vertippt, oder zwei sind vertauscht.', '„QQ“ (das 5. und 6. Zeichen) ist kein Länderkürzel.'],
  ])('in %s says what is wrong with the IBAN and the BIC and keeps what was typed', async (locale, ibanText, bicText) => {
    core = await freshCore()
    const { wrapper } = await mountView(() => import('./OnboardingView.vue'), '/onboarding', locale)
    await click(wrapper, '[data-test="get-started"]')
    await wrapper.find('input[name="userName"]').setValue('Anna')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    for (const [name, typed] of [
      ['iban', 'de89 3704 0044 0532 0130 01'],
      ['bic', 'COBAQQFF'],
    ]) {
      const input = wrapper.find(`input[name="${name}"]`)
      await input.trigger('focusin')
      await input.setValue(typed)
      await input.trigger('focusout')
      expect((input.element as HTMLInputElement).value).toBe(typed)
    }
    expect(wrapper.find('[data-bank-problem="iban"]').text()).toBe(ibanText)
    expect(wrapper.find('[data-bank-problem="bic"]').text()).toBe(bicText)
    await click(wrapper, '[data-test="back"]')
    await click(wrapper, '[data-test="next"]')
    expect(stepOf(wrapper)).toBe('2')
    expect((wrapper.find('input[name="iban"]').element as HTMLInputElement).value).toBe('de89 3704 0044 0532 0130 01')
    expect(wrapper.find('[data-bank-problem="iban"]').text()).toBe(ibanText)
  })
})
