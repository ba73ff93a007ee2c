// A list screen's rows, read page by page as the user scrolls: the first page shows at once,
// the next one follows on request. Rows sit in a shallow ref (thousands of rows, no deep
// reactivity); a change of one row replaces it without reading the list again.
import { ref, shallowRef } from 'vue'
import { LIST_PAGE_SIZE } from '@/data/lists'

/** Reads the page that follows the rows already shown (at most `limit` rows). */
export type PageReader<T> = (shown: readonly T[], limit: number) => Promise<T[]>

/** `failure` opens the console line of a read that fails; the rows shown stay as they are and
 * `error` keeps the failure until the next read, which `retry` starts again. */
export function usePagedList<T>(read: PageReader<T>, failure: string, pageSize = LIST_PAGE_SIZE) {
  const rows = shallowRef<T[]>([])
  const loading = ref(false)
  const loadingMore = ref(false)
  const complete = ref(true)
  const error = shallowRef<unknown>(null)
  let failed: (() => Promise<void>) | null = null
  // Each reload starts a generation; pages of an older one are dropped.
  let generation = 0

  // Reads the list from its start anew, `limit` rows; a newer read drops the answer of this one.
  async function readFromStart(limit: number, showLoading: boolean): Promise<void> {
    const current = ++generation
    if (showLoading) loading.value = true
    loadingMore.value = false
    clearError()
    try {
      const page = await read([], limit)
      if (current !== generation) return
      rows.value = page
      complete.value = page.length < limit
    } catch (e) {
      console.error(failure, e)
      if (current === generation) fail(e, () => readFromStart(limit, showLoading))
    } finally {
      if (current === generation) loading.value = false
    }
  }

  function clearError(): void {
    error.value = null
    failed = null
  }
  function fail(e: unknown, again: () => Promise<void>): void {
    error.value = e ?? new Error('read failed')
    failed = again
  }

  /** Starts the read that failed once more. */
  async function retry(): Promise<void> {
    if (failed) await failed()
  }

  /** Reads the first page again, showing the list as loading. */
  const reload = () => readFromStart(pageSize, true)

  /** Reads as many rows as are shown again (at least a page), keeping the place in the list. */
  const refresh = () => readFromStart(Math.max(pageSize, rows.value.length), false)

  /** Appends the next page, unless one is on its way or the list is complete. */
  async function loadMore(): Promise<void> {
    if (loading.value || loadingMore.value || complete.value) return
    const current = generation
    loadingMore.value = true
    clearError()
    try {
      const page = await read(rows.value, pageSize)
      if (current !== generation) return
      rows.value = [...rows.value, ...page]
      complete.value = page.length < pageSize
    } catch (e) {
      console.error(failure, e)
      if (current === generation) fail(e, loadMore)
    } finally {
      if (current === generation) loadingMore.value = false
    }
  }

  /** Puts `row` in place of the first row that `matches`, or takes that row out for null. */
  function replace(matches: (row: T) => boolean, row: T | null): void {
    const at = rows.value.findIndex(matches)
    if (at < 0) return
    const next = rows.value.slice()
    if (row === null) next.splice(at, 1)
    else next[at] = row
    rows.value = next
  }

  return { rows, loading, loadingMore, complete, error, reload, refresh, loadMore, retry, replace }
}
