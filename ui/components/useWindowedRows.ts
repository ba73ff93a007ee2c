// A long list draws only the rows near the visible part of its scrolling box; spacers stand for
// the others, so that the scroll height and the scroll bar stay those of the whole list. Every
// drawn row costs DOM nodes and layout memory, the loaded records themselves very little.
//
// Row heights are measured as rows are drawn (from the distance to the next row, so gaps and
// collapsed borders count); rows never drawn are estimated at the mean of those measured. The
// row that `pinned` names is drawn wherever it is, so that it can be scrolled to before it is in
// view.
import { computed, onBeforeUnmount, onMounted, ref, shallowRef, watch, type Ref } from 'vue'

/** What the list draws: a spacer of some height, or the row at an index. */
export type WindowPiece<T> = { kind: 'gap'; key: string; height: number } | { kind: 'row'; key: string; index: number; row: T }

// Drawn beyond each edge of the visible part, so that a quick scroll or a tab to the next row
// finds rows already there.
const OVERSCAN_PX = 600
// The least that must stay drawn beyond each edge before the run of drawn rows is placed anew.
const MARGIN_PX = 200
// Drawn when nothing can be measured (no layout yet).
const FALLBACK_VIEW_PX = 1000

// The ancestors that cut off what overflows them: the visible part of the list is the window
// less what they hide. (A box that scrolls only sideways counts too; it hides nothing above or
// below.)
function clippersOf(el: HTMLElement): HTMLElement[] {
  const out: HTMLElement[] = []
  for (let p = el.parentElement; p; p = p.parentElement) if (getComputedStyle(p).overflowY !== 'visible') out.push(p)
  return out
}

export function useWindowedRows<T>(options: {
  rows: Ref<readonly T[]>
  /** The element whose top is where the first row starts; the rows are its children with data-index. */
  container: Ref<HTMLElement | null>
  keyOf: (row: T, index: number) => PropertyKey
  /** The height a row is assumed to have before any is measured. */
  estimate: number
  pinned?: Ref<PropertyKey | undefined>
}) {
  const { rows, container, keyOf, estimate } = options
  const measured = new Map<PropertyKey, number>()
  let measuredSum = 0
  // Bumped when a measurement changes, so that the offsets are summed again.
  const version = ref(0)
  const view = shallowRef({ top: 0, bottom: FALLBACK_VIEW_PX })

  const keys = computed(() => rows.value.map((row, i) => keyOf(row, i)))
  const mean = () => (measured.size > 0 ? measuredSum / measured.size : estimate)

  // offsets[i] is where row i starts; offsets[n] is the height of all rows.
  const offsets = computed(() => {
    void version.value
    const k = keys.value
    const out = new Float64Array(k.length + 1)
    const fallback = mean()
    for (let i = 0; i < k.length; i++) out[i + 1] = out[i] + (measured.get(k[i]) ?? fallback)
    return out
  })

  // The first row that ends below y.
  function rowAt(y: number): number {
    const o = offsets.value
    let lo = 0
    let hi = o.length - 1
    while (lo < hi) {
      const mid = (lo + hi) >> 1
      if (o[mid + 1] <= y) lo = mid + 1
      else hi = mid
    }
    return lo
  }

  // The rows drawn in one run. It is kept while it covers the visible part with some margin, so
  // that a row measured anew (or a table whose columns widen) does not move it back and forth.
  const range = shallowRef({ start: 0, end: 0 })
  function place() {
    const n = rows.value.length
    const o = offsets.value
    const { top, bottom } = view.value
    const start = Math.min(range.value.start, n)
    const end = Math.min(range.value.end, n)
    const covers = start < end && o[start] <= Math.max(0, top - MARGIN_PX) && o[end] >= Math.min(o[n], bottom + MARGIN_PX)
    const tooMany = o[end] - o[start] > bottom - top + 4 * OVERSCAN_PX
    const next = covers && !tooMany ? { start, end } : { start: rowAt(Math.max(0, top - OVERSCAN_PX)), end: Math.min(n, rowAt(bottom + OVERSCAN_PX) + 1) }
    if (next.start !== range.value.start || next.end !== range.value.end) range.value = next
  }
  watch([view, offsets], place, { immediate: true })

  // The row holding the focus stays drawn, so that the focus is neither lost nor carried over to
  // another record by a drawn element taken over (see slotOf).
  // A kept row may still be moved among the others by the patch, which takes the focus away:
  // it is given back once the patch is done.
  const focused = ref<PropertyKey | undefined>(undefined)
  let focusedEl: HTMLElement | null = null
  let patching = false
  function onFocusIn(e: FocusEvent) {
    const target = e.target as HTMLElement | null
    const row = target?.closest?.<HTMLElement>('[data-index]')
    const index = row && row.parentElement === container.value ? Number(row.dataset.index) : -1
    focused.value = index >= 0 ? keys.value[index] : undefined
    focusedEl = index >= 0 ? target : null
  }
  function onFocusOut(e: FocusEvent) {
    if (patching) return
    const to = e.relatedTarget as Node | null
    if (!to || !container.value?.contains(to)) {
      focused.value = undefined
      focusedEl = null
    }
  }
  function restoreFocus() {
    patching = false
    const active = document.activeElement
    if (focusedEl?.isConnected && active !== focusedEl && (!active || active === document.body)) focusedEl.focus({ preventScroll: true })
  }

  // Drawn rows are keyed by a slot that a row keeps while it stays drawn; a row coming into
  // view takes the slot of one that left, so that its elements are patched with the new record
  // instead of being thrown away and built anew at every jump of the scroll position.
  let slotOf = new Map<PropertyKey, number>()

  const pieces = computed<WindowPiece<T>[]>(() => {
    const { start, end } = range.value
    const o = offsets.value
    const list = rows.value
    const drawn = new Set<number>()
    for (let i = start; i < end; i++) drawn.add(i)
    for (const pin of [options.pinned?.value, focused.value]) {
      const at = pin === undefined ? -1 : keys.value.indexOf(pin)
      if (at >= 0) drawn.add(at)
    }
    const order = [...drawn].sort((a, b) => a - b)
    const slots = new Map<PropertyKey, number>()
    const taken = new Set<number>()
    for (const i of order) {
      const slot = slotOf.get(keys.value[i])
      if (slot !== undefined) {
        slots.set(keys.value[i], slot)
        taken.add(slot)
      }
    }
    let free = 0
    for (const i of order) {
      if (slots.has(keys.value[i])) continue
      while (taken.has(free)) free++
      slots.set(keys.value[i], free)
      taken.add(free)
    }
    slotOf = slots
    const out: WindowPiece<T>[] = []
    let next = 0
    for (const i of order) {
      if (i > next) out.push({ kind: 'gap', key: `gap-${next}`, height: o[i] - o[next] })
      out.push({ kind: 'row', key: `row-${slots.get(keys.value[i])}`, index: i, row: list[i] })
      next = i + 1
    }
    // Keyed apart from the others, so that the same spacer stays while the window moves.
    if (next < list.length) out.push({ kind: 'gap', key: 'gap-end', height: o[list.length] - o[next] })
    return out
  })

  let clippers: HTMLElement[] = []
  let frame = 0

  function readView() {
    const el = container.value
    if (!el) return
    const box = el.getBoundingClientRect()
    let top = 0
    let bottom = window.innerHeight
    for (const c of clippers) {
      const r = c.getBoundingClientRect()
      top = Math.max(top, r.top)
      bottom = Math.min(bottom, r.bottom)
    }
    // No layout (hidden, or a document without one): keep drawing from the top.
    if (bottom <= top && box.height === 0) return
    const next = { top: top - box.top, bottom: Math.max(top, bottom) - box.top }
    if (Math.abs(next.top - view.value.top) >= 1 || Math.abs(next.bottom - view.value.bottom) >= 1) view.value = next
  }

  function schedule() {
    if (frame) return
    frame = requestAnimationFrame(() => {
      frame = 0
      readView()
    })
  }

  function setMeasure(key: PropertyKey, extent: number): boolean {
    const old = measured.get(key)
    if (old !== undefined && Math.abs(old - extent) < 0.5) return false
    measuredSum += extent - (old ?? 0)
    measured.set(key, extent)
    return true
  }

  // Each drawn row's extent: the distance to the next drawn row, or its own height plus the gap
  // seen between two rows for the last one of a run.
  function measure() {
    const el = container.value
    if (!el) return
    const drawn = [...el.querySelectorAll<HTMLElement>(':scope > [data-index]')]
    let changed = false
    let gap = 0
    for (let j = 0; j < drawn.length; j++) {
      const a = drawn[j]
      const index = Number(a.dataset.index)
      const key = keys.value[index]
      if (key === undefined) continue
      const box = a.getBoundingClientRect()
      if (box.height === 0) continue
      const b = drawn[j + 1]
      let extent: number
      if (b && Number(b.dataset.index) === index + 1) {
        extent = b.getBoundingClientRect().top - box.top
        gap = Math.max(0, extent - box.height)
      } else extent = box.height + gap
      if (setMeasure(key, extent)) changed = true
    }
    if (changed) version.value++
  }

  let resize: ResizeObserver | null = null
  let focusTarget: HTMLElement | null = null
  function detach() {
    resize?.disconnect()
    resize = null
    focusTarget?.removeEventListener('focusin', onFocusIn)
    focusTarget?.removeEventListener('focusout', onFocusOut)
    focusTarget = null
  }

  onMounted(() => {
    // Scroll events do not bubble; caught on their way down, any box's scroll is seen.
    document.addEventListener('scroll', schedule, { capture: true, passive: true })
    window.addEventListener('resize', schedule)
    watch(
      container,
      (el) => {
        detach()
        if (!el) return
        clippers = clippersOf(el)
        el.addEventListener('focusin', onFocusIn)
        el.addEventListener('focusout', onFocusOut)
        focusTarget = el
        if (typeof ResizeObserver !== 'undefined') {
          // A new width can wrap texts anew: the drawn rows are measured again.
          resize = new ResizeObserver(() => {
            measure()
            schedule()
          })
          resize.observe(el)
        }
        readView()
      },
      { immediate: true, flush: 'post' },
    )
  })

  // Measured after every change of what is drawn, in the next frame: a changed measure may move
  // the rows again, and that must never become a loop that keeps the page from drawing.
  let measureFrame = 0
  watch(
    pieces,
    () => {
      patching = true
    },
    { flush: 'pre' },
  )
  watch(
    pieces,
    () => {
      restoreFocus()
      if (measureFrame) return
      measureFrame = requestAnimationFrame(() => {
        measureFrame = 0
        measure()
        readView()
      })
    },
    { flush: 'post', immediate: true },
  )

  onBeforeUnmount(() => {
    if (frame) cancelAnimationFrame(frame)
    if (measureFrame) cancelAnimationFrame(measureFrame)
    document.removeEventListener('scroll', schedule, { capture: true })
    window.removeEventListener('resize', schedule)
    detach()
  })

  return { pieces }
}
