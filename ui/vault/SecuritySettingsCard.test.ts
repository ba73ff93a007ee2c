import { describe, expect, it, vi } from 'vitest'
import type { NotificationMessage } from '@/components/useNotification'
import type { FakeCore, FakeCoreOptions } from '@/test/fakeCore'
import { flushPromises, freshCore, mountView, quietScreenTests } from '@/test/mountView'

vi.mock('@/data', () => ({ getUser: vi.fn(), listUsers: vi.fn(), createUser: vi.fn() }))
vi.setConfig({ testTimeout: 30_000 })

const BIO = __BIOMETRIC_VAULT_PASSWORD__
const TOUCH_ID = { isAvailable: true, biometryType: 2 }
let core: FakeCore
let shown: NotificationMessage[]

// An unlocked vault with the given unlock methods and the password "secret1".
async function vaultWith(modes: string[], options: FakeCoreOptions = {}) {
  core = await freshCore({ settings: { enabled_auth_modes: modes, vault_initialized: true }, biometric: TOUCH_ID, ...options })
  if (modes.includes('password')) core.putVault('vault-password.hold', 'secret1', 'secret1')
  if (modes.includes('biometric')) core.putVault('vault-biometric.hold', BIO, 'secret1')
  core.state.key = 'pw:secret1'
}

async function open(locale = 'en') {
  const { notificationBus } = await import('@/components/useNotification')
  shown = []
  notificationBus.on('notify', (m) => shown.push(m))
  const mounted = await mountView(() => import('./SecuritySettingsCard.vue'), '/', locale)
  return { ...mounted, row: (name: string) => mounted.wrapper.find(`[data-row="${name}"]`) }
}

// Dialogs are teleported to the body.
const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector)
const dialog = () => $('[role="dialog"]')
const confirmButton = () => $<HTMLButtonElement>('[data-dialog-confirm]')!
async function fill(name: string, value: string) {
  const input = $<HTMLInputElement>(`[role="dialog"] input[name="${name}"]`)!
  input.value = value
  input.dispatchEvent(new Event('input'))
  await flushPromises()
}
async function click(el: Element | null) {
  ;(el as HTMLElement).click()
  await flushPromises()
}

quietScreenTests()

describe('SecuritySettingsCard rows', () => {
  it.each([
    {
      case: 'biometric only',
      modes: ['biometric'],
      biometric: TOUCH_ID,
      bio: ['Touch ID', 'Enabled', null],
      notes: ['at-least-one'],
      password: ['Disabled', 'enable-password'],
    },
    {
      case: 'both methods',
      modes: ['biometric', 'password'],
      biometric: TOUCH_ID,
      bio: ['Touch ID', 'Enabled', 'disable-biometric'],
      notes: [],
      password: ['Enabled', 'change-password'],
    },
    {
      case: 'password on a machine without biometrics',
      modes: ['password'],
      biometric: { isAvailable: false, biometryType: 0 },
      bio: ['Biometric', 'Disabled', null],
      notes: ['biometric-unavailable'],
      password: ['Enabled', 'change-password'],
    },
    {
      case: 'password with Face ID available',
      modes: ['password'],
      biometric: { isAvailable: true, biometryType: 3 },
      bio: ['Face ID', 'Disabled', 'enable-biometric'],
      notes: [],
      password: ['Enabled', 'change-password'],
    },
  ])('$case', async ({ modes, biometric, bio, notes, password }) => {
    await vaultWith(modes, { biometric })
    const { row } = await open()
    const b = row('biometric')
    expect(b.find('.font-medium').text()).toBe(bio[0])
    expect(b.find('[data-test="state"]').text()).toBe(bio[1])
    expect(b.findAll('button').map((x) => x.attributes('data-test'))).toEqual(bio[2] ? [bio[2]] : [])
    expect(b.find('[data-icon]').attributes('data-icon')).toBe(bio[1] === 'Enabled' ? 'enabled' : 'disabled')
    expect(b.findAll('[data-test="at-least-one"], [data-test="biometric-unavailable"]').map((x) => x.attributes('data-test'))).toEqual(notes)
    const p = row('password')
    expect(p.find('[data-test="state"]').text()).toBe(password[0])
    expect(p.findAll('button').map((x) => x.attributes('data-test'))).toEqual([password[1]])
  })
})

describe('SecuritySettingsCard actions', () => {
  it('enabling biometrics checks the current password: a wrong one keeps the dialog, the right one writes the vault', async () => {
    await vaultWith(['password'])
    const { row } = await open()
    await click(row('biometric').find('[data-test="enable-biometric"]').element)
    expect(dialog()!.querySelector('h2')!.textContent).toBe('Use Touch ID')
    expect(confirmButton().disabled).toBe(true)

    await fill('biometricPassword', 'wrong!!')
    await click(confirmButton())
    expect(shown).toEqual([{ type: 'error', message: 'Current password is incorrect' }])
    expect(($<HTMLInputElement>('input[name="biometricPassword"]')!).value).toBe('wrong!!')
    expect(core.vaultFile('vault-biometric.hold')).toBeNull()

    await fill('biometricPassword', 'secret1')
    await click(confirmButton())
    expect(shown[1]).toEqual({ type: 'success', message: 'Touch ID authentication enabled' })
    expect(dialog()).toBeNull()
    expect(core.vaultFile('vault-biometric.hold')).toEqual({ opensWith: BIO, password: 'secret1' })
    expect(core.state.settings!.enabled_auth_modes).toEqual(['password', 'biometric'])
    expect(row('biometric').find('[data-test="disable-biometric"]').exists()).toBe(true)

    // Opening again starts with empty fields.
    await click(row('password').find('[data-test="change-password"]').element)
    expect(($<HTMLInputElement>('input[name="changeCurrentPassword"]')!).value).toBe('')
  })

  it.each([
    ['en', 'Current password is incorrect'],
    ['de', 'Das aktuelle Passwort ist falsch'],
  ])('in %s a wrong current password is refused in the interface language', async (locale, message) => {
    await vaultWith(['password'])
    const { row } = await open(locale)
    await click(row('password').find('[data-test="change-password"]').element)
    await fill('changeCurrentPassword', 'wrong!!')
    await fill('changeNewPassword', 'better-22')
    await fill('changeConfirmPassword', 'better-22')
    await click(confirmButton())
    expect(shown).toEqual([{ type: 'error', message }])
  })

  it('disabling biometrics asks the system prompt; a cancelled prompt keeps it enabled', async () => {
    await vaultWith(['biometric', 'password'], { prompts: [false, true] })
    const { row } = await open()
    await click(row('biometric').find('[data-test="disable-biometric"]').element)
    expect(shown).toEqual([{ type: 'error', message: 'Biometric verification failed' }])
    expect(core.vaultFile('vault-biometric.hold')).not.toBeNull()

    await click(row('biometric').find('[data-test="disable-biometric"]').element)
    expect(shown[1]).toEqual({ type: 'success', message: 'Touch ID authentication disabled' })
    expect(core.vaultFile('vault-biometric.hold')).toBeNull()
    expect(row('biometric').find('[data-test="state"]').text()).toBe('Disabled')
    expect(row('biometric').find('[data-test="enable-biometric"]').exists()).toBe(true)
  })

  it('adds password unlock to a biometric-only vault with the new password', async () => {
    await vaultWith(['biometric'])
    const { row } = await open()
    await click(row('password').find('[data-test="enable-password"]').element)
    expect(dialog()!.querySelector('h2')!.textContent).toBe('Enable Password Authentication')
    await fill('newPassword', 'fresh-1')
    await fill('confirmNewPassword', 'fresh-2')
    expect(dialog()!.querySelector('[data-test="hint"]')!.textContent).toBe('Passwords do not match')
    expect(confirmButton().disabled).toBe(true)
    await fill('confirmNewPassword', 'fresh-1')
    await click(confirmButton())
    expect(shown).toEqual([{ type: 'success', message: 'Password authentication enabled' }])
    expect(core.vaultFile('vault-password.hold')).toEqual({ opensWith: 'fresh-1', password: 'fresh-1' })
    expect(core.state.key).toBe('pw:fresh-1')
    expect(row('password').find('[data-test="change-password"]').exists()).toBe(true)
  })

  it.each([
    ['a new password of 5 characters', 'secret1', 'abcde', 'abcde', 'Password must be at least 6 characters'],
    ['a confirmation that differs', 'secret1', 'abcdef', 'abcdeg', 'Passwords do not match'],
    ['a new password of 1025 characters', 'secret1', 'y'.repeat(1025), 'y'.repeat(1025), 'Password must be at most 1024 characters'],
    ['no current password', '', 'abcdef', 'abcdef', null],
  ])('changing the password with %s keeps Change disabled', async (_, current, next, confirmation, hint) => {
    await vaultWith(['password'])
    const { row } = await open()
    await click(row('password').find('[data-test="change-password"]').element)
    await fill('changeCurrentPassword', current)
    await fill('changeNewPassword', next)
    await fill('changeConfirmPassword', confirmation)
    expect(dialog()!.querySelector('[data-test="hint"]')?.textContent ?? null).toBe(hint)
    expect(confirmButton().disabled).toBe(true)
    expect(confirmButton().textContent).toBe('Change')
  })

  it('changes the password: a wrong current one fails and keeps the fields, the right one replaces the vault', async () => {
    await vaultWith(['password'])
    const { row } = await open()
    await click(row('password').find('[data-test="change-password"]').element)
    expect(dialog()!.querySelector('h2')!.textContent).toBe('Change Password')
    await fill('changeCurrentPassword', 'nope-nope')
    await fill('changeNewPassword', 'better-1')
    await fill('changeConfirmPassword', 'better-1')
    await click(confirmButton())
    expect(shown).toEqual([{ type: 'error', message: 'Current password is incorrect' }])
    expect(($<HTMLInputElement>('input[name="changeNewPassword"]')!).value).toBe('better-1')
    expect(core.vaultFile('vault-password.hold')!.opensWith).toBe('secret1')

    await fill('changeCurrentPassword', 'secret1')
    await click(confirmButton())
    expect(shown[1]).toEqual({ type: 'success', message: 'Password changed successfully' })
    expect(dialog()).toBeNull()
    expect(core.vaultFile('vault-password.hold')).toEqual({ opensWith: 'better-1', password: 'better-1' })
  })

  it('while the data moves to the new password the dialog steps aside and the card shows how far it is; a failure brings the dialog back as typed', async () => {
    await vaultWith(['password'])
    for (let id = 1; id <= 1200; id++) core.addCustomer(id, { name: `K${id}`, address: null, postal_code: null, city: null, country: null }, 'pw:secret1')
    let release!: () => void
    const held = new Promise<void>((ok) => (release = ok))
    let calls = 0
    core.set('encrypt_data_batch', async (a: { plaintexts: string[] }) => {
      if (calls++ === 0) await held
      if (calls === 1) throw 'No space left on device'
      return a.plaintexts.map((p) => ({ ok: `enc[pw:better-1]${p}` }))
    })
    const { wrapper, row } = await open()
    await click(row('password').find('[data-test="change-password"]').element)
    await fill('changeCurrentPassword', 'secret1')
    await fill('changeNewPassword', 'better-1')
    await fill('changeConfirmPassword', 'better-1')
    await click(confirmButton())

    // The rest of the window is reachable: no dialog, no scrim over it.
    expect(dialog()).toBeNull()
    expect($('[data-dialog-scrim]')).toBeNull()
    const status = wrapper.find('[data-test="carry-over"]')
    expect(status.attributes('role')).toBe('status')
    expect(status.text()).toContain('Re-encrypting 1,200 customers for the new password…')
    expect(status.text()).toContain('You can go on working meanwhile.')
    expect(Number(status.find('[role="progressbar"]').attributes('aria-valuenow'))).toBeGreaterThan(0)
    expect(wrapper.findAll('button').map((b) => (b.element as HTMLButtonElement).disabled)).toEqual([true, true])

    release()
    await flushPromises()
    expect(shown).toEqual([{ type: 'error', message: 'Failed to change password: No space left on device' }])
    expect(wrapper.find('[data-test="carry-over"]').exists()).toBe(false)
    expect(($<HTMLInputElement>('input[name="changeNewPassword"]')!).value).toBe('better-1')
    expect(core.vaultFile('vault-password.hold')).toEqual({ opensWith: 'secret1', password: 'secret1' })
    expect(core.readCustomer(1200, 'pw:secret1').name).toBe('K1200')

    await click(confirmButton())
    expect(shown[1]).toEqual({ type: 'success', message: 'Password changed successfully' })
    expect(dialog()).toBeNull()
    expect(core.readCustomer(1200, 'pw:better-1').name).toBe('K1200')
  })

  it('while an action runs every button of the card is disabled and the dialog cannot be dismissed', async () => {
    await vaultWith(['password'])
    let release!: () => void
    const { wrapper, row } = await open()
    core.set('bridge:biometric.authenticate', () => new Promise<null>((ok) => (release = () => ok(null))))
    await click(row('biometric').find('[data-test="enable-biometric"]').element)
    await fill('biometricPassword', 'secret1')
    await click(confirmButton())

    expect(confirmButton().textContent).toBe('Loading...')
    const cardButtons = wrapper.findAll('button').map((b) => (b.element as HTMLButtonElement).disabled)
    const dialogButtons = [...document.querySelectorAll<HTMLButtonElement>('[role="dialog"] button:not([hidden])')].map((b) => b.disabled)
    expect([...cardButtons, ...dialogButtons]).toEqual([true, true, true, true])
    await click($('[data-dialog-scrim]'))
    expect(dialog()).not.toBeNull()

    release()
    await flushPromises()
    expect(shown).toEqual([{ type: 'success', message: 'Touch ID authentication enabled' }])
    expect(wrapper.findAll('button').map((b) => (b.element as HTMLButtonElement).disabled)).toEqual([false, false])
  })
})
