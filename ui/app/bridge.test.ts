import { afterEach, describe, expect, it } from 'vitest'
import { BridgeError, errorText, files, invoke, setTransport, sql, vault, windowTransport } from './bridge'
import { recordingTransport } from '@/test/recordingTransport'

afterEach(() => setTransport(null))

describe('bridge module', () => {
  it('resolves with the value and rejects with a bridge error that carries the text unchanged', async () => {
    recordingTransport({ is_vault_unlocked: false, encrypt_data: () => Promise.reject('Vault is locked') })
    await expect(invoke('is_vault_unlocked')).resolves.toBe(false)
    const failure = await invoke('encrypt_data', { plaintext: 'x' }).catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(BridgeError)
    expect(failure).toEqual(new BridgeError('Vault is locked'))
    expect(errorText(failure)).toBe('Vault is locked')
    setTransport(null)
    await expect(invoke('is_vault_unlocked')).rejects.toEqual(new BridgeError('No connection to the application core'))
  })

  it.each([
    ['a bridge error', new BridgeError('database is locked'), 'database is locked'],
    ['an error of the interface', new TypeError('x is undefined'), 'x is undefined'],
    ['a thrown text', 'Quote not found', 'Quote not found'],
    ['anything else', 42, '42'],
  ])('errorText of %s is its text', (_, e, text) => {
    expect(errorText(e)).toBe(text)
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

  it('carries window calls to the bridge script of the shell and matches answers by number', async () => {
    // Stands in for the window with the shell's script in it: holds the first call until the
    // second one came, then answers both the other way round, as task commands may.
    const calls: { id: number; text: string; origin: string }[] = []
    class ScriptedWindow extends EventTarget {
      location = { origin: 'velmora://localhost' }
      postMessage(data: { velmoraCall?: number; text?: string; velmoraAnswer?: number }, origin: string) {
        if (typeof data.velmoraCall === 'number') {
          calls.push({ id: data.velmoraCall, text: data.text!, origin })
          if (calls.length === 2) for (const c of [...calls].reverse()) this.answer(c.id, c.text)
        }
      }
      answer(id: number, text: string, source: unknown = this) {
        const { cmd } = JSON.parse(text) as { cmd: string }
        const answer = cmd === 'is_vault_unlocked' ? '{"ok":false}' : '{"err":"Vault is locked"}'
        this.dispatchEvent(Object.assign(new Event('message'), { data: { velmoraAnswer: id, answer }, source }))
      }
    }
    const target = new ScriptedWindow()
    setTransport(windowTransport(target as unknown as Window))
    const pending = Promise.allSettled([invoke('is_vault_unlocked'), invoke('encrypt_data', { plaintext: 'x' })])
    // An answer from another window is not taken for one of ours.
    target.answer(1, JSON.stringify({ cmd: 'encrypt_data' }), {})
    const [unlocked, encrypted] = await pending
    expect(unlocked).toEqual({ status: 'fulfilled', value: false })
    expect(encrypted).toEqual({ status: 'rejected', reason: new BridgeError('Vault is locked') })
    expect(calls.map((c) => [c.origin, JSON.parse(c.text)])).toEqual([
      ['velmora://localhost', { cmd: 'is_vault_unlocked', args: {} }],
      ['velmora://localhost', { cmd: 'encrypt_data', args: { plaintext: 'x' } }],
    ])
  })
})
