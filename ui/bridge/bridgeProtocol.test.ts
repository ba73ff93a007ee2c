import { describe, expect, it } from 'vitest'
import { CALL_EVENT, REFUSAL, answerEvent, errorAnswer, frameCall, isMessageCall, parseCall, refuseMessageCall } from './bridgeProtocol'

describe('bridge protocol', () => {
  it.each([
    [1, '{"cmd":"is_vault_unlocked","args":{}}'],
    [Number.MAX_SAFE_INTEGER, '{"cmd":"x","args":{"q":"a b  c"}}'],
    // The call text is everything after the first space, spaces and all.
    [7, ' leading and trailing '],
    [8, ''],
  ])('a call framed under %s comes back whole', (id, text) => {
    const detail = frameCall(id, text)
    expect(detail.startsWith(`${id} `)).toBe(true)
    expect(parseCall(detail)).toEqual({ id, text })
  })

  it.each([
    ['no text at all', undefined],
    ['an object', { id: 1, text: '{}' }],
    ['a number', 1],
    ['an empty text', ''],
    ['no space', '12'],
    ['no number', ' {"cmd":"x"}'],
    ['a word for the number', 'one {}'],
    ['a fraction', '1.5 {}'],
    ['past the safe integers', '9007199254740992 {}'],
    ['not a number', 'NaN {}'],
    ['infinity', 'Infinity {}'],
  ])('%s is no call', (_, detail) => {
    expect(parseCall(detail)).toBeNull()
  })

  it('answers a call under an event named after its number', () => {
    expect(CALL_EVENT).toBe('velmora-call')
    expect(answerEvent(42)).toBe('velmora-answer-42')
    expect(answerEvent(parseCall('42 {}')!.id)).toBe('velmora-answer-42')
  })

  it.each([
    ['an error', new Error('handler went away'), '{"err":"handler went away"}'],
    ['a text', 'Vault is locked', '{"err":"Vault is locked"}'],
    ['anything else', 3, '{"err":"3"}'],
  ])('a failed call of the handler with %s answers as a refusal of the core', (_, e, text) => {
    expect(errorAnswer(e)).toBe(text)
  })

  it('refuses calls posted as messages, by their number', () => {
    expect(REFUSAL).toBe(`{"err":"calls are answered only for the application's own page"}`)
    for (const data of [{ velmoraCall: 3, text: '{}' }, { velmoraCall: 0 }]) expect(isMessageCall(data)).toBe(true)
    for (const data of [null, undefined, '1 {}', 1, {}, { velmoraCall: '3' }, { velmoraAnswer: 3 }])
      expect(isMessageCall(data)).toBe(false)
    expect(refuseMessageCall({ velmoraCall: 3 })).toEqual({ velmoraAnswer: 3, answer: REFUSAL })
  })
})
