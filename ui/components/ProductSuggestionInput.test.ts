import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h, ref } from 'vue'
import { i18n } from '@/i18n'
import ProductSuggestionInput from './ProductSuggestionInput.vue'

const data = vi.hoisted(() => ({
  products: [] as Record<string, unknown>[],
  calls: [] as [string, number][],
  fail: null as string | null,
}))
vi.mock('@/data', () => ({
  searchProducts: vi.fn(async (query: string, userId: number) => {
    data.calls.push([query, userId])
    if (data.fail) throw data.fail
    return data.products.filter((p) => String(p.name).toLowerCase().includes(query.toLowerCase()))
  }),
}))

const WORKSHOP = { id: 1, name: 'Workshop', description: 'Half a day on site', unit_price: 12.5, unit: 'hour', tax_rate: 7 }
const WORKBOOK = { id: 2, name: 'Workbook', description: null, unit_price: 30, unit: 'piece', tax_rate: 7 }

// A parent that keeps the text, as the editors do.
function mountField() {
  const text = ref('')
  const picked: unknown[] = []
  const Parent = defineComponent({
    setup: () => () =>
      h(ProductSuggestionInput, {
        modelValue: text.value,
        'onUpdate:modelValue': (v: string) => (text.value = v),
        onSelect: (p: unknown) => picked.push(p),
      }),
  })
  const wrapper = mount(Parent, { global: { plugins: [i18n] }, attachTo: document.body })
  const input = wrapper.find('input')
  return {
    wrapper,
    text,
    picked,
    input,
    async type(value: string) {
      await input.setValue(value)
    },
    entries: () => wrapper.findAll('[data-suggestion]'),
    async key(key: string) {
      await input.trigger('keydown', { key })
    },
  }
}

async function wait(ms: number) {
  await vi.advanceTimersByTimeAsync(ms)
  await flushPromises()
}

beforeEach(() => {
  vi.useFakeTimers()
  data.products = [WORKSHOP, WORKBOOK]
  data.calls = []
  data.fail = null
  localStorage.setItem('user', JSON.stringify({ id: 7, name: 'Ada' }))
  i18n.global.locale.value = 'en'
})
afterEach(() => {
  vi.useRealTimers()
  localStorage.clear()
  document.body.innerHTML = ''
})

describe('ProductSuggestionInput', () => {
  test('searches 200 ms after the last keystroke from two characters on; blanks never search', async () => {
    const f = mountField()
    await f.type('W')
    await wait(300)
    expect(data.calls).toEqual([])
    await f.type('Wo')
    await wait(150)
    await f.type('Wor')
    await wait(150)
    expect(data.calls).toEqual([])
    await wait(60)
    expect(data.calls).toEqual([['Wor', 7]])
    expect(f.entries()).toHaveLength(2)
    await f.type('   ')
    await wait(300)
    expect(data.calls).toHaveLength(1)
    expect(f.entries()).toHaveLength(0)
    await f.type('zz')
    await wait(250)
    expect(f.wrapper.find('[data-suggestion-list]').exists()).toBe(false)
  })

  test('picking by keys fills the field, hands over the product and keeps the list closed', async () => {
    const f = mountField()
    await f.type('work')
    await wait(250)
    await f.key('ArrowDown')
    await f.key('ArrowDown')
    await f.key('ArrowDown')
    await f.key('ArrowUp')
    await f.key('Enter')
    expect(f.text.value).toBe('Workshop')
    expect(f.picked).toEqual([WORKSHOP])
    await wait(300)
    expect(data.calls).toHaveLength(1)
    expect(f.entries()).toHaveLength(0)
  })

  test('Tab takes the highlighted product and moves on; without a highlight it only closes the list', async () => {
    const f = mountField()
    await f.type('work')
    await wait(250)
    const field = f.input.element
    expect([field.getAttribute('role'), field.getAttribute('aria-expanded')]).toEqual(['combobox', 'true'])
    expect(field.getAttribute('aria-controls')).toBe(f.wrapper.find('[role="listbox"]').attributes('id'))
    await f.key('ArrowDown')
    await f.key('ArrowDown')
    expect(field.getAttribute('aria-activedescendant')).toBe(f.entries()[1].attributes('id'))
    expect(f.entries()[1].attributes('aria-selected')).toBe('true')
    await f.key('Tab')
    expect([f.text.value, f.picked]).toEqual(['Workbook', [WORKBOOK]])
    expect(field.getAttribute('aria-expanded')).toBe('false')

    await f.type('works')
    await wait(250)
    expect(f.entries()).toHaveLength(1)
    await f.key('Tab')
    expect(f.entries()).toHaveLength(0)
    expect([f.text.value, f.picked]).toEqual(['works', [WORKBOOK]])
  })

  test('a click picks; Escape closes and keeps the text; focus reopens at once', async () => {
    const f = mountField()
    await f.type('work')
    await wait(250)
    await f.entries()[1].trigger('click')
    expect(f.picked).toEqual([WORKBOOK])
    expect(f.text.value).toBe('Workbook')
    await f.type('works')
    await wait(250)
    await f.key('Escape')
    expect(f.entries()).toHaveLength(0)
    expect(f.text.value).toBe('works')
    await f.input.trigger('focus')
    await flushPromises()
    expect(f.entries()).toHaveLength(1)
    document.body.click()
    await flushPromises()
    expect(f.entries()).toHaveLength(0)
  })

  test('shows the price in the interface locale with its unit label', async () => {
    for (const [locale, price, unit] of [
      ['en', '€12.50', 'h'],
      ['de', '12,50 €', 'h'],
    ]) {
      i18n.global.locale.value = locale as 'en'
      const f = mountField()
      await f.type('shop')
      await wait(250)
      const text = f.entries()[0].text().replace(/\s+/g, ' ')
      expect(text).toContain(price.replace(/\s/g, ' '))
      expect(text).toContain(`/ ${unit}`)
      f.wrapper.unmount()
    }
  })

  test('no user record, no search; a failing search empties the list quietly', async () => {
    localStorage.removeItem('user')
    const f = mountField()
    await f.type('work')
    await wait(250)
    expect(data.calls).toEqual([])
    localStorage.setItem('user', JSON.stringify({ id: 7 }))
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    data.fail = 'Vault is locked'
    await f.type('works')
    await wait(250)
    expect(f.entries()).toHaveLength(0)
    expect(error).toHaveBeenCalledWith('Failed to search products:', 'Vault is locked')
  })
})
