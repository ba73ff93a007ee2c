import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, nextTick, ref } from 'vue'
import { createAppI18n } from '@/i18n'
import Dialog from './Dialog.vue'

// A page with a button behind two dialogs; the first dialog holds a field and a button that
// opens the second.
const Page = defineComponent({
  setup(_, { expose }) {
    const first = ref(false)
    const second = ref(false)
    expose({ open: [first, second] })
    return () =>
      h('div', [
        h('button', { id: 'behind', onClick: () => (first.value = true) }, 'open'),
        h(Dialog, { open: first.value, title: 'First', 'onUpdate:open': (v: boolean) => (first.value = v) }, () => [
          h('input', { id: 'field' }),
          h('button', { id: 'inner' }, 'more'),
        ]),
        h(Dialog, { open: second.value, title: 'Second', 'onUpdate:open': (v: boolean) => (second.value = v) }),
      ])
  },
})

let w: VueWrapper | undefined
afterEach(() => {
  w?.unmount()
  w = undefined
  document.body.innerHTML = ''
})

async function page() {
  w = mount(Page, { attachTo: document.body, global: { plugins: [createAppI18n('en')] } })
  const refs = (w.vm as unknown as { open: { value: boolean }[] }).open
  const set = async (...changes: [number, boolean][]) => {
    for (const [n, open] of changes) refs[n].value = open
    await nextTick()
    await nextTick()
  }
  return { set }
}
const active = () => (document.activeElement as HTMLElement | null)?.id || document.activeElement?.textContent?.trim()
const inert = () => [...document.querySelectorAll('[inert]')].map((el) => el.id || el.tagName)

describe('dialogs own the keyboard', () => {
  it('stacked dialogs take focus in turn and give it back to what opened each', async () => {
    const { set } = await page()
    document.getElementById('behind')!.focus()
    await set([0, true])
    expect(active()).toBe('field')
    expect(document.getElementById('behind')!.closest('[inert]')).not.toBeNull()

    document.getElementById('inner')!.focus()
    await set([1, true])
    expect(active()).toBe('Cancel')
    expect(document.getElementById('inner')!.closest('[inert]')).not.toBeNull()

    await set([1, false])
    expect(active()).toBe('inner')
    expect(document.getElementById('inner')!.closest('[inert]')).toBeNull()
    await set([0, false])
    expect(active()).toBe('behind')
    expect(inert()).toEqual([])
  })

  it('a dialog that replaces another gives focus back to what opened the first', async () => {
    const { set } = await page()
    document.getElementById('behind')!.focus()
    await set([0, true])
    await set([0, false], [1, true])
    expect(active()).toBe('Cancel')
    await set([1, false])
    expect(active()).toBe('behind')
    expect(inert()).toEqual([])
  })
})

describe('Escape', () => {
  const escape = (target: Element = document.activeElement ?? document.body) =>
    target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))

  it('closes the top dialog only, as its cancel does, and then the one beneath', async () => {
    const { set } = await page()
    const dialogs = w!.findAllComponents(Dialog)
    const closed = () => dialogs.map((d) => [d.emitted('update:open')?.length ?? 0, d.emitted('cancel')?.length ?? 0])
    document.getElementById('behind')!.focus()
    await set([0, true])
    document.getElementById('inner')!.focus()
    await set([1, true])
    escape()
    await set()
    expect(closed()).toEqual([
      [0, 0],
      [1, 1],
    ])
    expect(active()).toBe('inner')
    escape()
    await set()
    expect(closed()).toEqual([
      [1, 1],
      [1, 1],
    ])
    expect(active()).toBe('behind')
    escape()
    expect(closed().flat()).toEqual([1, 1, 1, 1])
  })

  it('an Escape that something inside the dialog has handled leaves it open', async () => {
    const { set } = await page()
    await set([0, true])
    const field = document.getElementById('field')!
    field.addEventListener('keydown', (e) => e.preventDefault())
    escape(field)
    await nextTick()
    expect(w!.findAllComponents(Dialog)[0].emitted('update:open')).toBeUndefined()
  })
})
