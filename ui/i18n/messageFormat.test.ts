import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import { compileMessage } from './messageFormat'

const messages = {
  plain: 'Mail @ home | 100 % isn\'t {',
  two: '{first}{second}',
  around: 'From {first} to {second}.',
  invoice: { default_footer: 'Due {due_date}, ask {contact_person}' },
}
const { t } = createI18n({ legacy: false, locale: 'en', messages: { en: messages }, messageCompiler: compileMessage }).global

describe('message compiler', () => {
  it.each([
    ['plain', {}, "Mail @ home | 100 % isn't {"],
    ['two', { first: 'a', second: 'b' }, 'ab'],
    ['around', { first: 1, second: 2 }, 'From 1 to 2.'],
    // A parameter not given shows nothing, as vue-i18n's own messages do.
    ['around', { first: 1 }, 'From 1 to .'],
    ['invoice.default_footer', { due_date: 'x' }, 'Due {due_date}, ask {contact_person}'],
  ])('renders %s with %o as %s', (key, params, expected) => {
    expect(t(key, params)).toBe(expected)
    // Twice: the compiled message is kept and must not keep the first call's values.
    expect(t(key, params)).toBe(expected)
  })
})
