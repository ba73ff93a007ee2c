import { afterEach, describe, expect, it, vi } from 'vitest'
import { BridgeError, errorText, files, httpTransport, invoke, setTransport, sql, vault, windowTransport } from './bridge'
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
    const target = new EventTarget()
    const calls: { id: number; text: string }[] = []
    const answer = (id: number, detail: string) => target.dispatchEvent(new CustomEvent(`velmora-answer-${id}`, { detail }))
    target.addEventListener('velmora-call', (event) => {
      const detail = String((event as CustomEvent<unknown>).detail)
      const space = detail.indexOf(' ')
      calls.push({ id: Number(detail.slice(0, space)), text: detail.slice(space + 1) })
      if (calls.length < 2) return
      for (const c of [...calls].reverse()) {
        const { cmd } = JSON.parse(c.text) as { cmd: string }
        answer(c.id, cmd === 'is_vault_unlocked' ? '{"ok":false}' : '{"err":"Vault is locked"}')
      }
    })
    setTransport(windowTransport(target as unknown as Window))
    const first = invoke('is_vault_unlocked')
    // An answer under no call's number is not taken for one.
    answer(99, '{"ok":"stray"}')
    const second = invoke('encrypt_data', { plaintext: 'x' })
    const [unlocked, encrypted] = await Promise.allSettled([first, second])
    expect(unlocked).toEqual({ status: 'fulfilled', value: false })
    expect(encrypted).toEqual({ status: 'rejected', reason: new BridgeError('Vault is locked') })
    expect(calls.map((c) => [c.id, JSON.parse(c.text)])).toEqual([
      [1, { cmd: 'is_vault_unlocked', args: {} }],
      [2, { cmd: 'encrypt_data', args: { plaintext: 'x' } }],
    ])
  })
})

describe('the dev host transport', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
    window.dispatchEvent(new Event('pageshow'))
  })

  it('rejects a request that fails, but leaves the calls of a page that is going away unanswered', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))))
    const call = httpTransport('http://127.0.0.1:1', 'token')
    await expect(call('is_vault_unlocked', {})).rejects.toThrow('Failed to fetch')

    window.dispatchEvent(new Event('pagehide'))
    let settled = false
    call('is_vault_unlocked', {}).then(
      () => (settled = true),
      () => (settled = true),
    )
    // Every answer the failed request could give has run by the next task.
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(settled).toBe(false)

    // Back from the page cache: a failure is a failure again.
    window.dispatchEvent(new Event('pageshow'))
    await expect(call('is_vault_unlocked', {})).rejects.toThrow('Failed to fetch')
  })
})
