import { afterEach, describe, expect, it } from 'vitest'
import { readStoredUser, storedUserId, storedUserOrNull } from './storedUser'

describe('the stored user', () => {
  afterEach(() => localStorage.clear())

  it.each([
    ['nothing stored', null, null, null],
    ['a record', '{"id":3,"name":"Ada"}', { id: 3, name: 'Ada' }, 3],
    ['an id as digits', '{"id":"7"}', { id: '7' }, 7],
    ['an id that is no number', '{"id":"x7"}', { id: 'x7' }, null],
    ['a JSON null', 'null', null, null],
  ])('%s', (_name, text, user, id) => {
    if (text !== null) localStorage.setItem('user', text)
    expect([readStoredUser(), storedUserOrNull(), storedUserId()]).toEqual([user, user, id])
  })

  it.each([['broken text', '{broken'], ['a number', '42'], ['a list', '[1]'], ['a text', '"Ada"']])(
    '%s is unreadable: the strict reader throws, the others see no user',
    (_name, text) => {
      localStorage.setItem('user', text)
      expect(() => readStoredUser()).toThrow(SyntaxError)
      expect([storedUserOrNull(), storedUserId()]).toEqual([null, null])
    },
  )
})
