import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { h, nextTick } from 'vue'
import Home24Regular from '@vicons/fluent/es/Home24Regular'
import { createAppI18n } from '@/i18n'
import ActionMenu from './ActionMenu.vue'
import Button from './Button.vue'
import Card from './Card.vue'
import DataTable from './DataTable.vue'
import Dialog from './Dialog.vue'
import Icon from './Icon.vue'
import Input from './Input.vue'
import PageHeader from './PageHeader.vue'
import type { ActionMenuItem, DataTableColumn } from './types'

const global = { plugins: [createAppI18n('en')], stubs: { teleport: true } }

describe('Icon', () => {
  it.each([
    [undefined, 20],
    ['xs', 12],
    ['sm', 16],
    ['md', 20],
    ['lg', 24],
    ['xl', 40],
    ['2xl', 48],
  ])('size %s draws %i px', (size, px) => {
    const svg = mount(Icon, { props: { icon: Home24Regular, size: size as never } }).find('svg')
    expect([svg.attributes('width'), svg.attributes('height')]).toEqual([String(px), String(px)])
  })
})

describe('Card and Button variants', () => {
  it.each([
    ['elevated', 'elevated'],
    ['ghost', 'elevated'],
    ['filled', 'filled'],
    ['outlined', 'outlined'],
  ])('Card variant %s looks like %s', (variant, look) => {
    const el = mount(Card, { props: { variant } }).element as HTMLElement
    const reference = mount(Card, { props: { variant: look } }).element as HTMLElement
    expect(el.className).toBe(reference.className)
  })

  it('a Button has no type, falls back to "filled" and shows icon, text and slot in order', () => {
    const b = mount(Button, {
      props: { text: 'Save', variant: 'weird' },
      slots: { icon: () => h('i', 'I'), default: () => h('b', 'D') },
    })
    expect(b.attributes('type')).toBeUndefined()
    expect(b.attributes('data-variant')).toBe('filled')
    expect(b.text()).toBe('ISaveD')
  })

  it('a disabled Button is disabled natively', () => {
    expect(mount(Button, { props: { disabled: true } }).attributes('disabled')).toBeDefined()
  })
})

describe('PageHeader', () => {
  it('shows the subtitle only when given', () => {
    expect(mount(PageHeader, { props: { title: 'T' } }).findAll('p')).toHaveLength(0)
    const w = mount(PageHeader, { props: { title: 'T', subtitle: 'S' } })
    expect([w.find('h1').text(), w.find('p').text()]).toEqual(['T', 'S'])
  })
})

describe('Input', () => {
  it.each([
    ['number', '5'],
    ['date', '2024-05-01'],
    ['text', 'abc'],
  ])('a %s field emits the typed text as text', async (type, value) => {
    const w = mount(Input, { props: { type, name: 'f', label: 'L' }, global })
    await w.find('input').setValue(value)
    expect(w.emitted('update:modelValue')).toEqual([[value]])
  })

  it.each([
    ['text', undefined, false],
    ['text', '', false],
    ['text', null, true],
    ['text', 'x', true],
    ['date', undefined, true],
    ['time', '', true],
  ])('a %s field with value %s floats its label: %s', (type, modelValue, floating) => {
    const w = mount(Input, { props: { type, modelValue, label: 'Name', name: 'n' }, global })
    expect(w.attributes('data-floating')).toBe(String(floating))
  })

  it('floats the label while focused and points the label at the field', async () => {
    const w = mount(Input, { props: { label: 'Name', name: 'cust-name' }, global })
    await w.find('input').trigger('focus')
    expect(w.attributes('data-floating')).toBe('true')
    expect(w.find('label').attributes('for')).toBe('cust-name')
    expect(w.find('input').attributes('id')).toBe('cust-name')
    expect(w.find('input').attributes('placeholder')).toBe('Name')
  })

  it('turns invalid on losing focus, and stays so until the next change or blur', async () => {
    const w = mount(Input, {
      props: { label: 'Name', name: 'n', required: true, invalidLabel: 'Required', supportingText: 'Your name' },
      global,
    })
    expect(w.find('label').text()).toBe('Name*')
    expect(w.find('p').text()).toBe('Your name')
    const input = w.find('input')
    await input.trigger('focus')
    await input.trigger('blur')
    expect(w.attributes('data-valid')).toBe('false')
    expect(w.find('p').text()).toBe('Required')
    expect(w.find('label').classes()).toContain('text-error')

    ;(input.element as HTMLInputElement).value = 'Ada'
    await input.trigger('input')
    expect(w.attributes('data-valid')).toBe('false')
    await input.trigger('change')
    expect(w.attributes('data-valid')).toBe('true')
    expect(w.find('p').text()).toBe('Your name')
  })

  it('a date field, and only a date field, has a calendar button that opens the picker', async () => {
    expect(mount(Input, { props: { type: 'text', name: 't' }, global }).find('[data-calendar]').exists()).toBe(false)
    const w = mount(Input, { props: { type: 'date', name: 'd' }, global, attachTo: document.body })
    const input = w.find('input').element as HTMLInputElement
    const shown = vi.fn()
    input.showPicker = shown
    await w.find('[data-calendar]').trigger('click')
    expect(shown).toHaveBeenCalledOnce()
    expect(w.find('[data-calendar]').attributes('aria-label')).toBe('Choose date')
    // an engine that refuses the picker still leaves the field to type in
    input.showPicker = () => {
      throw new DOMException('not allowed', 'NotAllowedError')
    }
    await w.find('[data-calendar]').trigger('click')
    expect(document.activeElement).toBe(input)
    w.unmount()
  })
})

describe('DataTable', () => {
  const columns: DataTableColumn[] = [
    { key: 'name', label: 'Name' },
    { key: 'total', label: 'Total', align: 'right', width: '8rem' },
  ]
  const data = [
    { id: 1, name: 'Ada', total: 10 },
    { id: 2, name: 'Ben', total: 20 },
    { id: 3, name: 'Cy', total: 30 },
  ]
  let scrolled: Element[]
  beforeEach(() => {
    scrolled = []
    Element.prototype.scrollIntoView = vi.fn(function (this: Element) {
      scrolled.push(this)
    })
  })

  const rowKinds = (w: ReturnType<typeof mount>) => w.findAll('tbody tr').map((r) => r.attributes('data-row'))

  it.each([
    ['loading wins over data', { loading: true, data }, ['loading'], 'Loading...'],
    ['no data', { data: [] }, ['empty'], 'No data available'],
    ['absent data', { data: undefined }, ['empty'], 'No data available'],
    ['own empty text', { data: [], emptyText: 'Nothing here' }, ['empty'], 'Nothing here'],
    ['rows in order', { data }, ['data', 'data', 'data'], 'AdaBenCy'],
  ])('%s', (_name, props, kinds, text) => {
    const w = mount(DataTable, { props: { columns, ...props }, global })
    expect(rowKinds(w)).toEqual(kinds)
    expect(w.find('tbody').text().replace(/[\s\d]/g, '')).toBe(text.replace(/[\s\d]/g, ''))
  })

  it('spans the loading row over the actions column too', () => {
    const w = mount(DataTable, {
      props: { columns, loading: true },
      slots: { 'row-actions': () => 'x' },
      global,
    })
    expect(w.find('tbody td').attributes('colspan')).toBe('3')
    expect(w.findAll('thead th')).toHaveLength(3)
  })

  it('fills cells through slots and reports row clicks with the record', async () => {
    const w = mount(DataTable, {
      props: { columns, data, hoverable: true, striped: true },
      slots: {
        'cell-total': ({ value }: { value: unknown }) => `€${value}`,
        'row-actions': ({ row }: { row: Record<string, unknown> }) => `#${row.id}`,
      },
      global,
    })
    const rows = w.findAll('tbody tr')
    expect(rows[0].findAll('td').map((td) => td.text())).toEqual(['Ada', '€10', '#1'])
    expect(rows[0].findAll('td')[1].classes()).toContain('text-right')
    expect(w.findAll('thead th')[1].attributes('style')).toContain('width: 8rem')
    expect(rows.map((r) => r.classes().includes('bg-surface-container-lowest'))).toEqual([false, true, false])
    await rows[1].trigger('click')
    expect(w.emitted('row-click')).toEqual([[data[1]]])
  })

  it.each([
    ['the same number', 3, 2],
    ['a text id against numeric rows', '3', -1],
    ['an id not in the data', 9, -1],
  ])('highlights and scrolls to %s', async (_name, highlightedRowId, index) => {
    const w = mount(DataTable, { props: { columns, data, highlightedRowId }, global })
    await nextTick()
    await nextTick()
    const rows = w.findAll('tbody tr')
    expect(rows.map((r) => r.classes().includes('animate-highlight-row'))).toEqual(
      rows.map((_, i) => i === index),
    )
    expect(scrolled).toEqual(index >= 0 ? [rows[index].element] : [])
  })

  it('scrolls again when the highlighted id changes later', async () => {
    const w = mount(DataTable, { props: { columns, data }, global })
    await nextTick()
    expect(scrolled).toHaveLength(0)
    await w.setProps({ highlightedRowId: 1 })
    await nextTick()
    expect(scrolled).toEqual([w.findAll('tbody tr')[0].element])
  })

  it('draws the rows scrolled to in the elements of those that left, and keeps the focused row drawn', async () => {
    const many = Array.from({ length: 3000 }, (_, i) => ({ id: i + 1, name: `Row ${i + 1}`, total: i }))
    const w = mount(DataTable, {
      props: { columns, data: many, rowMemo: [] },
      slots: { 'row-actions': ({ row }: { row: Record<string, unknown> }) => h('button', { 'data-act': row.id }, 'Open') },
      attachTo: document.body,
      global,
    })
    const drawn = () => w.findAll('tbody tr[data-row="data"]')
    await vi.waitFor(() => expect(drawn().length).toBeGreaterThan(10))
    const before = drawn().map((r) => r.element)
    const button = w.find('[data-act="2"]').element as HTMLElement
    button.focus()

    // The body's top far above the window: the view is some thousand rows down.
    const body = w.find('tbody').element
    vi.spyOn(body, 'getBoundingClientRect').mockReturnValue({ top: -60000, bottom: 63000, height: 123000, left: 0, right: 800, width: 800, x: 0, y: -60000, toJSON: () => ({}) })
    document.dispatchEvent(new Event('scroll'))
    await vi.waitFor(() => expect(Number(drawn().at(-1)?.attributes('data-index'))).toBeGreaterThan(1000))

    const after = drawn()
    expect(after.map((r) => r.attributes('data-index'))).toContain('1')
    expect(document.activeElement).toBe(button)
    expect(button.closest('tr')?.getAttribute('data-index')).toBe('1')
    // No row element was built for the rows scrolled to.
    expect(after.every((r) => before.includes(r.element))).toBe(true)
    for (const r of after) expect(r.find('td').text()).toBe(`Row ${Number(r.attributes('data-index')) + 1}`)
    w.unmount()
  })
})

describe('Dialog', () => {
  function mountDialog(props: Record<string, unknown> = {}) {
    const events: string[] = []
    const w = mount(Dialog, {
      props: {
        open: true,
        title: 'Delete?',
        'onUpdate:open': (v: boolean) => events.push(`update:open ${v}`),
        onConfirm: () => events.push('confirm'),
        onCancel: () => events.push('cancel'),
        ...props,
      },
      slots: { default: () => 'Body' },
      global,
    })
    return { w, events }
  }

  it.each([
    ['scrim click', '[data-dialog-scrim]', ['update:open false', 'cancel']],
    ['cancel button', '[data-dialog-cancel]', ['update:open false', 'cancel']],
    ['confirm button', '[data-dialog-confirm]', ['confirm', 'update:open false']],
  ])('%s reports in order', async (_name, selector, expected) => {
    const { w, events } = mountDialog()
    await w.find(selector).trigger('click')
    expect(events).toEqual(expected)
    // It never closes itself.
    expect(w.find('[role="dialog"]').exists()).toBe(true)
  })

  it('labels its buttons from the catalog or the props, and a danger variant', () => {
    expect(mountDialog().w.find('[data-dialog-confirm]').text()).toBe('Confirm')
    expect(mountDialog().w.find('[data-dialog-cancel]').text()).toBe('Cancel')
    const { w } = mountDialog({ confirmText: 'Delete', variant: 'danger' })
    expect(w.find('[data-dialog-confirm]').text()).toBe('Delete')
    expect(w.find('[data-dialog-confirm]').attributes('data-variant')).toBe('danger')
  })

  it('renders nothing while closed, and no buttons with hideActions', () => {
    expect(mountDialog({ open: false }).w.find('[role="dialog"]').exists()).toBe(false)
    const { w } = mountDialog({ hideActions: true, title: undefined })
    expect(w.find('[data-dialog-confirm]').exists()).toBe(false)
    expect(w.find('h2').exists()).toBe(false)
    expect(w.text()).toContain('Body')
  })
})

describe('ActionMenu', () => {
  let host: HTMLElement
  beforeEach(() => {
    host = document.createElement('div')
    document.body.appendChild(host)
  })
  afterEach(() => host.remove())

  it('lists the shown items, runs the chosen one and closes', async () => {
    const ran: string[] = []
    const items: ActionMenuItem[] = [
      { label: 'Edit', onClick: () => ran.push('edit') },
      { label: 'Hidden', onClick: () => ran.push('hidden'), show: false },
      { label: 'Delete', onClick: () => ran.push('delete'), variant: 'danger', icon: Home24Regular },
    ]
    const w = mount(ActionMenu, { props: { items }, attachTo: host })
    await w.find('button').trigger('click')
    const entries = w.findAll('[role="menuitem"]')
    expect(entries.map((e) => e.text())).toEqual(['Edit', 'Delete'])
    expect(entries[1].classes()).toContain('text-error')
    await entries[1].trigger('click')
    expect(ran).toEqual(['delete'])
    expect(w.find('[role="menu"]').exists()).toBe(false)
    w.unmount()
  })

  it('opens an empty list when every item is hidden, and closes on a click outside', async () => {
    const w = mount(ActionMenu, {
      props: { items: [{ label: 'X', onClick: () => {}, show: false }] },
      attachTo: host,
    })
    await w.find('button').trigger('click')
    expect(w.find('[role="menu"]').exists()).toBe(true)
    expect(w.findAll('[role="menuitem"]')).toHaveLength(0)
    document.body.click()
    await nextTick()
    expect(w.find('[role="menu"]').exists()).toBe(false)
    await w.find('button').trigger('click')
    await w.find('button').trigger('click')
    expect(w.find('[role="menu"]').exists()).toBe(false)
    w.unmount()
  })
})
