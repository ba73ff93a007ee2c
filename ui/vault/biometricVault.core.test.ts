// The biometric vault over the real core with the dev host's scripted biometrics: its password
// comes with the page, so the core opens the file only right after the biometric bridge itself
// confirmed the user, once per confirmation.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { readFileSync } from 'node:fs'
import type { DevHost } from '@/test/devhost'

const BIOMETRIC_VAULT_PASSWORD = /^BIOMETRIC_VAULT_PASSWORD=(.*)$/m.exec(readFileSync('build.settings', 'utf8'))![1].trim()
;(globalThis as { __BIOMETRIC_VAULT_PASSWORD__?: string }).__BIOMETRIC_VAULT_PASSWORD__ ??= BIOMETRIC_VAULT_PASSWORD

const REFUSED = 'The biometric vault opens only right after a biometric confirmation'

let host: DevHost

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(async () => {
  vi.restoreAllMocks()
  await host?.stop()
})

describe('the biometric vault', () => {
  it('opens for a page script only right after a confirmed prompt, once, and not across a sign-out', async () => {
    vi.resetModules()
    const { startDevHost } = await import('@/test/devhost')
    host = await startDevHost({ biometric: 'scripted' })
    await host.call('bridge:devhost.biometric', { available: true, type: 2, outcomes: [] })
    const { useAuth } = await import('./useAuth')
    const auth = useAuth()
    expect(await auth.setupVault(true, 'secret-1')).toBe(true)
    const dir = await host.call<string>('bridge:path.app_data_dir')
    const open = () =>
      host.call<number>('bridge:vault.initialize', { snapshotPath: `${dir}/vault-biometric.hold`, password: BIOMETRIC_VAULT_PASSWORD })
    const prompt = (outcome: boolean) =>
      host
        .call('bridge:devhost.biometric', { available: true, type: 2, outcomes: [outcome] })
        .then(() => host.call('bridge:biometric.authenticate', { reason: 'test' }))
        .then(
          () => true,
          () => false,
        )

    const steps: [string, () => Promise<unknown>, boolean][] = [
      ['without a prompt', async () => {}, false],
      ['after a prompt the user cancelled', () => prompt(false), false],
      ['right after a confirmed prompt', () => prompt(true), true],
      ['a second time after it', async () => {}, false],
      ['after a confirmed prompt and a sign-out', () => prompt(true).then(() => host.call('lock_vault')), false],
    ]
    for (const [when, before, opens] of steps) {
      await before()
      if (!opens) {
        await expect(open(), when).rejects.toThrow(REFUSED)
        continue
      }
      const snapshot = await open()
      const bytes = await host.call<number[]>('bridge:vault.get_store_record', { snapshot, client: 'auth', key: 'user_password' })
      expect(String.fromCharCode(...bytes), when).toBe('secret-1')
    }

    // The sign-in screen's own way: the prompt, then the unlock.
    expect(await auth.unlockVault('biometric')).toBe(false)
    expect(await auth.authenticateWithBiometry()).toBe(true)
    expect(await auth.unlockVault('biometric')).toBe(true)
    expect(await host.call('is_vault_unlocked')).toBe(true)
  })
})
