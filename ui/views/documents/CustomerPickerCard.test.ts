import { afterEach, describe, expect, test } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h, ref } from 'vue'
import { createAppI18n } from '@/i18n'
import type { Customer } from '@/data'
import CustomerPickerCard from './CustomerPickerCard.vue'
import type { ChosenCustomer } from './customer'

const customer = (id: number, name: string) => ({ id, name, created_by: 1, city: 'Brno' }) as unknown as Customer
const JANA = customer(1, 'Jana Nováková')
const JAN = customer(2, 'Jan Novák')

// An editor's part around the card: the results stand for what a lookup answered, a pick
// becomes the chosen customer and Edit clears it.
function mountCard() {
  const search = ref('')
  const results = ref<Customer[]>([])
  const chosen = ref<ChosenCustomer | null>(null)
  const Parent = defineComponent({
    setup: () => () =>
      h('div', [
        h(CustomerPickerCard, {
          title: 'Select a customer',
          searchLabel: 'Search customer...',
          chosen: chosen.value,
          results: results.value,
          search: search.value,
          'onUpdate:search': (v: string) => (search.value = v),
          onSelect: (c: Customer) => {
            chosen.value = c
            results.value = []
            search.value = ''
          },
          onClear: () => (chosen.value = null),
        }),
        h('input', { name: 'next' }),
      ]),
  })
  const wrapper = mount(Parent, { global: { plugins: [createAppI18n('en')] }, attachTo: document.body })
  const field = () => wrapper.find('input[name="customer"]')
  return {
    wrapper,
    chosen,
    field,
    async answer(found: Customer[]) {
      results.value = found
      await flushPromises()
    },
    async key(key: string) {
      await field().trigger('keydown', { key })
    },
    highlighted: () => wrapper.findAll('[data-customer-result]').map((li) => li.attributes('aria-selected')),
    listed: () => wrapper.findAll('[data-customer-result]').length,
  }
}

afterEach(() => {
  document.body.innerHTML = ''
})

describe('the customer search as a combobox', () => {
  test('ArrowDown and ArrowUp move the highlight, Enter picks it and focus moves to Edit', async () => {
    const c = mountCard()
    ;(c.field().element as HTMLInputElement).focus()
    await c.answer([JANA, JAN])
    const input = c.field().element
    expect([input.getAttribute('role'), input.getAttribute('aria-expanded')]).toEqual(['combobox', 'true'])
    await c.key('ArrowDown')
    await c.key('ArrowDown')
    await c.key('ArrowDown')
    expect(c.highlighted()).toEqual(['false', 'true'])
    await c.key('ArrowUp')
    expect(c.highlighted()).toEqual(['true', 'false'])
    expect(input.getAttribute('aria-activedescendant')).toBe(c.wrapper.find('[data-customer-result]').attributes('id'))
    await c.key('Enter')
    await flushPromises()
    expect(c.chosen.value).toEqual(JANA)
    expect(document.activeElement?.hasAttribute('data-clear-customer')).toBe(true)

    // Edit gives the search field back its focus.
    ;(document.activeElement as HTMLElement).click()
    await flushPromises()
    expect(document.activeElement?.getAttribute('name')).toBe('customer')
  })

  test('Enter without a highlight picks nothing; Escape hides the results until the next lookup', async () => {
    const c = mountCard()
    await c.answer([JANA, JAN])
    await c.key('Enter')
    expect(c.chosen.value).toBeNull()
    await c.key('ArrowDown')
    await c.key('Escape')
    expect(c.listed()).toBe(0)
    expect(c.field().element.getAttribute('aria-expanded')).toBe('false')
    await c.key('Enter')
    expect(c.chosen.value).toBeNull()
    await c.answer([JAN])
    expect(c.highlighted()).toEqual(['false'])
  })

  test('Tab takes the highlighted customer; without a highlight it only hides the results', async () => {
    const c = mountCard()
    await c.answer([JANA, JAN])
    await c.key('Tab')
    expect([c.chosen.value, c.listed()]).toEqual([null, 0])
    await c.answer([JANA, JAN])
    await c.key('ArrowDown')
    await c.key('ArrowDown')
    await c.key('Tab')
    expect(c.chosen.value).toEqual(JAN)
  })
})
