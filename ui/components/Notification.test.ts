import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import Notification from './Notification.vue'
import { notificationBus, useNotification } from './useNotification'

let wrapper: VueWrapper
const shown = () => (wrapper.find('.snackbar-text').exists() ? wrapper.find('.snackbar-text').text() : null)
async function advance(ms: number) {
  vi.advanceTimersByTime(ms)
  await nextTick()
}

describe('snackbar', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    wrapper = mount(Notification, { global: { stubs: { teleport: true } } })
  })
  afterEach(() => {
    wrapper.unmount()
    vi.useRealTimers()
  })

  it('shows messages one at a time, in order, with a 150 ms pause between them', async () => {
    const { info } = useNotification()
    info('one')
    info('two')
    info('three')
    await nextTick()
    expect(shown()).toBe('one')
    await advance(3999)
    expect(shown()).toBe('one')
    await advance(1)
    expect(shown()).toBeNull()
    await advance(149)
    expect(shown()).toBeNull()
    await advance(1)
    expect(shown()).toBe('two')
    await advance(4000 + 150)
    expect(shown()).toBe('three')
    await advance(4000 + 150)
    expect(shown()).toBeNull()
  })

  it('keeps a message of duration 0 until it is closed; later ones wait', async () => {
    const { notify } = useNotification()
    notify({ message: 'sticky', duration: 0 })
    notify('next')
    await advance(60_000)
    expect(shown()).toBe('sticky')
    await wrapper.find('button[aria-label="Dismiss"]').trigger('click')
    expect(shown()).toBeNull()
    await advance(150)
    expect(shown()).toBe('next')
  })

  it('shows a message sent during the pause at once, ahead of the waiting ones', async () => {
    const { notify } = useNotification()
    notify('first')
    notify('waiting')
    await advance(4000)
    expect(shown()).toBeNull()
    await advance(50)
    notify('urgent')
    await nextTick()
    expect(shown()).toBe('urgent')
    await advance(100) // the pause ends while "urgent" shows: the queue keeps waiting
    expect(shown()).toBe('urgent')
    await advance(3900 + 150)
    expect(shown()).toBe('waiting')
  })

  it('hides a message of duration 1500 after 1.5 s', async () => {
    useNotification().notify({ message: 'short', duration: 1500 })
    await advance(1499)
    expect(shown()).toBe('short')
    await advance(1)
    expect(shown()).toBeNull()
  })

  it('runs the action, then dismisses', async () => {
    const order: string[] = []
    const undo = { label: 'Undo', onClick: () => order.push(`action while shown: ${shown()}`) }
    useNotification().success('Saved', undo)
    await nextTick()
    const button = wrapper.find('.snackbar-action')
    expect(button.text()).toBe('Undo')
    await button.trigger('click')
    expect(order).toEqual(['action while shown: Saved'])
    expect(shown()).toBeNull()
  })

  it.each([
    ['success', '#4ade80'],
    ['error', '#f87171'],
    ['warning', '#fbbf24'],
    ['info', '#60a5fa'],
  ] as const)('gives %s messages their icon colour', async (type, colour) => {
    useNotification()[type]('text')
    await nextTick()
    const icons = wrapper.findAll('svg')
    expect(icons).toHaveLength(2) // type icon and close button
    const [r, g, b] = [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16))
    expect([colour, `rgb(${r}, ${g}, ${b})`]).toContain((icons[0].element as SVGElement).style.color)
  })

  it('shows no icon for a plain text', async () => {
    useNotification().notify('plain')
    await nextTick()
    expect(wrapper.findAll('svg')).toHaveLength(1)
    expect(wrapper.find('.snackbar').attributes('data-type')).toBeUndefined()
  })

  it('numbers messages and stops listening when removed', async () => {
    const { notify, emitter } = useNotification()
    expect(emitter).toBe(notificationBus)
    notify({ message: 'a', duration: 10 })
    await nextTick()
    const first = Number(wrapper.find('.snackbar').attributes('data-id'))
    await advance(10 + 150)
    notify('b')
    await nextTick()
    expect(Number(wrapper.find('.snackbar').attributes('data-id'))).toBe(first + 1)
    wrapper.unmount()
    expect(() => notify('after')).not.toThrow()
    wrapper = mount(Notification, { global: { stubs: { teleport: true } } })
  })
})
