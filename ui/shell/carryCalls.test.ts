import { afterAll, describe, expect, it } from 'vitest'
import { BridgeError, invoke, setTransport, windowTransport } from '@/bridge/bridge'
import { REFUSAL } from '@/bridge/bridgeProtocol'
import { carryCalls } from './carryCalls'

// The page's transport and the shell's script on one window, with a stand-in for the message
// handler that answers calls when the test says so.
const posted: { text: string; answer: (text: unknown) => void; fail: (e: unknown) => void }[] = []
carryCalls(window, {
  postMessage: (text) => new Promise((answer, fail) => posted.push({ text, answer, fail })),
})
setTransport(windowTransport(window))
afterAll(() => setTransport(null))

const until = async (check: () => boolean) => {
  while (!check()) await new Promise((ok) => setTimeout(ok, 0))
}

describe('the shell script world', () => {
  it('hands each call text to the handler as the page wrote it and answers by number, in any order', async () => {
    posted.length = 0
    const first = invoke('is_vault_unlocked')
    const second = invoke('bridge:sql.select', { db: 'sqlite:invoice.db', query: 'SELECT ?', values: ['a b'] })
    const third = invoke('encrypt_data', { plaintext: 'x' })
    await until(() => posted.length === 3)
    expect(posted.map((p) => p.text)).toEqual([
      '{"cmd":"is_vault_unlocked","args":{}}',
      '{"cmd":"bridge:sql.select","args":{"db":"sqlite:invoice.db","query":"SELECT ?","values":["a b"]}}',
      '{"cmd":"encrypt_data","args":{"plaintext":"x"}}',
    ])
    // The handler answers texts; whatever else it answers is handed on as its text. A handler
    // that fails answers the way the core refuses.
    posted[2].fail(new Error('Vault is locked'))
    posted[1].answer({ toString: () => '{"ok":[{"?":"a b"}]}' })
    posted[0].answer('{"ok":false}')
    expect(await Promise.allSettled([first, second, third])).toEqual([
      { status: 'fulfilled', value: false },
      { status: 'fulfilled', value: [{ '?': 'a b' }] },
      { status: 'rejected', reason: new BridgeError('Vault is locked') },
    ])
  })

  it('takes nothing but a numbered call text to the handler', async () => {
    posted.length = 0
    for (const detail of [undefined, 7, { cmd: 'x' }, '{"cmd":"x"}', ' {"cmd":"x"}', 'x {"cmd":"x"}', '1.5 {}'])
      window.dispatchEvent(new CustomEvent('velmora-call', { detail }))
    window.dispatchEvent(new CustomEvent('velmora-call', { detail: '5 {"cmd":"y"}' }))
    await until(() => posted.length > 0)
    expect(posted.map((p) => p.text)).toEqual(['{"cmd":"y"}'])
  })

  it('refuses a call posted as a message, without the handler', () => {
    posted.length = 0
    const replies: unknown[] = []
    const source = { postMessage: (data: unknown, origin: string) => replies.push([data, origin]) }
    for (const data of [{ velmoraCall: 4, text: '{"cmd":"x"}' }, { velmoraCall: '4' }, 'velmoraCall', null])
      window.dispatchEvent(new MessageEvent('message', { data, source: source as unknown as Window }))
    window.dispatchEvent(new MessageEvent('message', { data: { velmoraCall: 5 } }))
    expect(replies).toEqual([[{ velmoraAnswer: 4, answer: REFUSAL }, '*']])
    expect(posted).toEqual([])
  })
})
