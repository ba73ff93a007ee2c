// Whether a list's table fits its box without scrolling sideways. A list shows cards where it
// does not, so that status and actions stay in view at every window width.
import { nextTick, onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue'

export function useTableFits(box: Ref<HTMLElement | null>): Ref<boolean> {
  const fits = ref(true)
  // The width the table needed when it last did not fit.
  let needed = 0
  let observer: ResizeObserver | null = null
  let table: HTMLTableElement | null = null

  function check() {
    const el = box.value
    if (!el) return
    const current = el.querySelector('table')
    if (current !== table) {
      if (table) observer?.unobserve(table)
      table = current
      if (table) observer?.observe(table)
    }
    if (fits.value) {
      if (table && table.offsetWidth > el.clientWidth + 1) {
        needed = table.offsetWidth
        fits.value = false
      }
    } else if (el.clientWidth >= needed) {
      fits.value = true
    }
  }

  onMounted(() => {
    if (typeof ResizeObserver === 'undefined' || !box.value) return
    observer = new ResizeObserver(check)
    observer.observe(box.value)
    check()
  })
  onBeforeUnmount(() => observer?.disconnect())
  // The table is back: it may not fit with the rows it shows now.
  watch(fits, () => void nextTick(check))
  return fits
}
