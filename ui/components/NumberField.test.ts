import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h, nextTick, ref } from 'vue'
import { createAppI18n } from '@/i18n'
import NumberField from './NumberField.vue'
import NumberInput from './NumberInput.vue'
import { revealNumberProblem } from './numberProblems'

afterEach(() => {
  document.body.innerHTML = ''
})

/** A field bound to a model, as a screen binds it; `values` records every number it reported. */
function mountField(options: { locale?: string; value?: number | null; min?: number; max?: number; allowEmpty?: boolean; labelled?: boolean } = {}) {
  const i18n = createAppI18n(options.locale ?? 'de')
  const model = ref<number | null | undefined>(options.value ?? 0)
  const values: (number | null | undefined)[] = []
  const Host = defineComponent({
    setup: () => () =>
      h(options.labelled ? NumberInput : NumberField, {
        modelValue: model.value,
        min: options.min,
        max: options.max,
        allowEmpty: options.allowEmpty,
        name: 'amount',
        label: 'Amount',
        'data-field': 'amount',
        'onUpdate:modelValue': (v: number | null | undefined) => {
          values.push(v)
          model.value = v
        },
      }),
  })
  const wrapper = mount(Host, { global: { plugins: [i18n] }, attachTo: document.body })
  const input = () => wrapper.find('input').element as HTMLInputElement
  return {
    wrapper,
    model,
    values,
    i18n,
    input,
    /** Types the text key by key, as the engine reports each keystroke. */
    async type(text: string) {
      input().value = ''
      for (const c of text) {
        input().value += c
        input().dispatchEvent(new Event('input'))
        await nextTick()
      }
    },
    async leave() {
      input().dispatchEvent(new Event('change', { bubbles: true }))
      input().dispatchEvent(new FocusEvent('blur'))
      input().dispatchEvent(new FocusEvent('focusout', { bubbles: true }))
      await nextTick()
    },
    message: () => (wrapper.find('[data-number-message]').exists() ? wrapper.find('[data-number-message]').text() : null),
  }
}

describe('NumberField', () => {
  it.each([
    ['de', '1.234,56', 1234.56, '1.234,56'],
    ['de', '1234,5', 1234.5, '1.234,5'],
    ['de', '12.34', 12.34, '12,34'],
    ['en', '1,234.56', 1234.56, '1,234.56'],
    ['en', '12,34', 12.34, '12.34'],
  ])('in %s "%s" typed key by key reports %s and shows %s once left', async (locale, text, value, shown) => {
    const field = mountField({ locale })
    await field.type(text)
    // The text stays as typed while the field is edited.
    expect(field.input().value).toBe(text)
    expect(field.values.at(-1)).toBe(value)
    await field.leave()
    expect(field.input().value).toBe(shown)
    expect(field.values.at(-1)).toBe(value)
    expect(field.message()).toBeNull()
  })

  it('keeps a trailing decimal comma while it is typed', async () => {
    const field = mountField()
    await field.type('12,')
    expect(field.input().value).toBe('12,')
    expect(field.values.at(-1)).toBe(12)
    await field.type('12,5')
    expect(field.values.at(-1)).toBe(12.5)
  })

  it.each([
    ['de', '12a', 'Keine Zahl. Beispiel: 1.234,56'],
    ['de', '1,2,3', 'Keine Zahl. Beispiel: 1.234,56'],
    ['en', '1.2.3', 'Not a number. Example: 1,234.56'],
    ['en', '1234567890123456', 'At most 15 digits'],
  ])('in %s "%s" reports NaN and, once left, says so and keeps the text', async (locale, text, message) => {
    const field = mountField({ locale })
    await field.type(text)
    expect(field.values.at(-1)).toBeNaN()
    // Nothing is said while the user is still typing.
    expect(field.message()).toBeNull()
    await field.leave()
    expect(field.input().value).toBe(text)
    expect(field.message()).toBe(message)
    expect(field.input().getAttribute('aria-invalid')).toBe('true')
    expect(field.input().getAttribute('aria-describedby')).toBe(field.wrapper.find('[data-number-message]').attributes('id'))
  })

  it('says a rate outside 0 to 100 cannot be kept, in the language of the interface', async () => {
    const field = mountField({ min: 0, max: 100, value: 19 })
    await field.type('150')
    await field.leave()
    expect(field.values.at(-1)).toBe(150)
    expect(field.message()).toBe('Erlaubt: 0 bis 100')
    await field.type('7,5')
    await field.leave()
    expect(field.message()).toBeNull()
  })

  it('an emptied field means 0 and shows it once left; one that may stay empty reports null', async () => {
    const zero = mountField({ value: 5 })
    zero.input().value = ''
    zero.input().dispatchEvent(new Event('input'))
    expect(zero.values).toEqual([0])
    expect(zero.input().value).toBe('')
    await zero.leave()
    expect(zero.input().value).toBe('0')

    const unset = mountField({ value: 19, allowEmpty: true })
    unset.input().value = ''
    unset.input().dispatchEvent(new Event('input'))
    await unset.leave()
    expect(unset.values.at(-1)).toBeNull()
    expect(unset.input().value).toBe('')
  })

  it('shows a number set from outside in the language of the interface, again when it changes, and reports nothing for it', async () => {
    const field = mountField({ value: 1234.5 })
    expect(field.input().value).toBe('1.234,5')
    field.model.value = 0.30000000000000004
    await nextTick()
    expect(field.input().value).toBe('0,30000000000000004')
    field.i18n.global.locale.value = 'en'
    await nextTick()
    expect(field.input().value).toBe('0.30000000000000004')
    await field.leave()
    expect(field.values).toEqual([])
  })

  it('a stored number of more digits than a typed one may have is no problem; a stored rate out of range is', async () => {
    const long = mountField({ value: 0.30000000000000004 })
    await long.leave()
    expect(long.message()).toBeNull()
    expect(long.values).toEqual([])
    const rate = mountField({ value: 150, min: 0, max: 100 })
    await rate.leave()
    expect(rate.message()).toBe('Erlaubt: 0 bis 100')
  })

  it('a save that refuses it shows the message and puts the cursor there', async () => {
    const field = mountField()
    await field.type('zwölf')
    expect(field.message()).toBeNull()
    expect(revealNumberProblem(document.body)).toBe(true)
    await nextTick()
    expect(field.message()).toBe('Keine Zahl. Beispiel: 1.234,56')
    expect(document.activeElement).toBe(field.input())
  })
})

describe('NumberInput', () => {
  it('reads the language of the interface and says under the field when the text is no number', async () => {
    const field = mountField({ labelled: true, value: null, allowEmpty: true })
    expect(field.input().getAttribute('inputmode')).toBe('decimal')
    await field.type('16,5')
    expect(field.values.at(-1)).toBe(16.5)
    await field.type('16 %')
    await field.leave()
    expect(field.values.at(-1)).toBeNaN()
    expect(field.wrapper.text()).toContain('Keine Zahl. Beispiel: 1.234,56')
    expect(field.wrapper.find('[data-valid]').attributes('data-valid')).toBe('false')
    await field.type('16')
    await field.leave()
    expect(field.wrapper.find('[data-valid]').attributes('data-valid')).toBe('true')
  })
})
