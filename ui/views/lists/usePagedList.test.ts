import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createAppI18n } from '@/i18n'
import { usePagedList } from './usePagedList'
import LoadFailed from './LoadFailed.vue'

// Numbers 0..total-1 read page by page; the reads listed in `failing` (counted from 1) fail.
function numbers(total: number, failing: number[]) {
  let reads = 0
  return vi.fn(async (shown: readonly number[], limit: number) => {
    reads++
    if (failing.includes(reads)) throw new Error(`read ${reads} failed`)
    return Array.from({ length: Math.max(0, Math.min(limit, total - shown.length)) }, (_, i) => shown.length + i)
  })
}

describe('usePagedList', () => {
  beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}))
  afterEach(() => vi.restoreAllMocks())

  it.each([
    ['the first page', [1], async (l: ReturnType<typeof usePagedList<number>>) => l.reload(), [], [0, 1]],
    ['a further page', [2], async (l: ReturnType<typeof usePagedList<number>>) => (await l.reload(), l.loadMore()), [0, 1], [0, 1, 2, 3]],
  ])('keeps a failed read of %s, logs it, and a retry reads it again', async (_name, failing, load, shown, after) => {
    const list = usePagedList(numbers(5, failing), 'Failed to load numbers:', 2)
    await load(list)
    expect(list.rows.value).toEqual(shown)
    expect((list.error.value as Error).message).toBe(`read ${failing[0]} failed`)
    expect(console.error).toHaveBeenCalledWith('Failed to load numbers:', list.error.value)
    await list.retry()
    expect([list.rows.value, list.error.value]).toEqual([after, null])
  })

  it('a successful reload clears an earlier failure', async () => {
    const list = usePagedList(numbers(5, [1]), 'Failed to load numbers:', 2)
    await list.reload()
    expect(list.error.value).not.toBeNull()
    await list.reload()
    expect([list.rows.value, list.error.value]).toEqual([[0, 1], null])
  })

  it.each([
    ['en', 'The list could not be loaded.', 'Try again'],
    ['de', 'Die Liste konnte nicht geladen werden.', 'Erneut versuchen'],
  ])('the failure notice in %s says so and offers a retry', async (locale, text, button) => {
    const i18n = createAppI18n(locale)
    const wrapper = mount(LoadFailed, { global: { plugins: [i18n] } })
    expect(wrapper.text()).toBe(text + button)
    await wrapper.find('[data-retry]').trigger('click')
    expect(wrapper.emitted('retry')).toHaveLength(1)
  })
})
