import { afterEach, describe, expect, it } from 'vitest'
import { files, invoke, setTransport, sql, vault } from './bridge'
import { recordingTransport } from '@/test/recordingTransport'

afterEach(() => setTransport(null))

describe('bridge module', () => {
  it('resolves with the value and rejects with the plain error text', async () => {
    recordingTransport({ is_vault_unlocked: false, encrypt_data: () => Promise.reject('Vault is locked') })
    await expect(invoke('is_vault_unlocked')).resolves.toBe(false)
    await expect(invoke('encrypt_data', { plaintext: 'x' })).rejects.toBe('Vault is locked')
  })

  it('names bridge calls by bridge and method, with the documented argument keys', async () => {
    const fake = recordingTransport({
      'bridge:sql.select': [],
      'bridge:vault.initialize': 1,
      'bridge:fs.write_file': null,
    })
    await sql.select('sqlite:invoice.db', 'SELECT 1', [1])
    await vault.initialize('/d/vault-password.hold', 'pw')
    await files.writeFile('/tmp/a.pdf', new Uint8Array([0, 255, 37]))
    expect(fake.calls).toEqual([
      { cmd: 'bridge:sql.select', args: { db: 'sqlite:invoice.db', query: 'SELECT 1', values: [1] } },
      { cmd: 'bridge:vault.initialize', args: { snapshotPath: '/d/vault-password.hold', password: 'pw' } },
      { cmd: 'bridge:fs.write_file', args: { path: '/tmp/a.pdf', data: 'AP8l' } },
    ])
  })

  it('unwraps an Error object from the WebKit transport into its text', async () => {
    ;(globalThis as unknown as { webkit: unknown }).webkit = {
      messageHandlers: { velmora: { postMessage: () => Promise.reject(new Error('boom')) } },
    }
    try {
      setTransport(null)
      await expect(invoke('lock_vault')).rejects.toBe('boom')
    } finally {
      delete (globalThis as unknown as { webkit?: unknown }).webkit
    }
  })
})
