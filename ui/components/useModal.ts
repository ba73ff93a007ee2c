// An open dialog, sheet or busy overlay owns the keyboard: focus moves into it, Tab and
// Shift+Tab stay inside it, everything else on the page is inert (neither focusable nor
// clickable), Escape closes it as its cancel does (an overlay that cannot be cancelled, a busy
// one, has no Escape), and focus goes back to what opened it once it closes. Overlays stack: the
// last one opened owns the keyboard until it closes.
import { onBeforeUnmount, watch, type Ref } from 'vue'
import { tabbable, type CheckOptions } from 'tabbable'

interface Layer {
  root: HTMLElement
  opener: HTMLElement | null
  escape?: () => void
}

const layers: Layer[] = []
// Only what this module made inert is made live again: an element inert for its own reasons
// stays so.
const madeInert = new Set<HTMLElement>()
let observer: MutationObserver | null = null

const FIELDS = 'input, select, textarea, [contenteditable]:not([contenteditable="false"])'

// A test page without layout (happy-dom) has no boxes at all; there every element counts as
// shown, while a browser leaves out what is hidden.
function checks(): CheckOptions {
  return { displayCheck: document.documentElement.getClientRects().length ? 'full' : 'none' }
}

export function tabbableIn(root: HTMLElement): HTMLElement[] {
  return tabbable(root, checks()) as HTMLElement[]
}

function applyInert() {
  const top = layers.at(-1)
  const keep = new Set<Element>()
  if (top) {
    // The top layer and the elements it sits in stay live; every sibling along the way does not.
    for (let el: Element | null = top.root; el && el !== document.body; el = el.parentElement) keep.add(el)
  }
  const wanted = new Set<HTMLElement>()
  if (top && top.root.isConnected) {
    for (const kept of keep) {
      const parent = kept.parentElement
      if (!parent) continue
      for (const sibling of parent.children) {
        if (!keep.has(sibling) && sibling instanceof HTMLElement && sibling.tagName !== 'SCRIPT') wanted.add(sibling)
      }
    }
  }
  for (const el of [...madeInert]) {
    if (!wanted.has(el)) {
      el.inert = false
      madeInert.delete(el)
    }
  }
  for (const el of wanted) {
    if (!el.inert) {
      el.inert = true
      madeInert.add(el)
    }
  }
  // What the page adds to the body while an overlay is open (another teleport, a chart's
  // tooltip) is kept out as well.
  if (top && !observer && typeof MutationObserver !== 'undefined') {
    observer = new MutationObserver(() => applyInert())
    observer.observe(document.body, { childList: true })
  } else if (!top && observer) {
    observer.disconnect()
    observer = null
  }
}

function focusInto(layer: Layer) {
  const stops = tabbableIn(layer.root)
  const target = stops.find((el) => el.matches(FIELDS)) ?? stops[0] ?? fallback(layer.root)
  target?.focus()
}

// With nothing to tab to, the overlay's own panel takes focus, so that keys reach nothing behind.
function fallback(root: HTMLElement): HTMLElement | null {
  return root.querySelector<HTMLElement>('[data-modal-panel]') ?? null
}

function onKeydown(e: KeyboardEvent) {
  const top = layers.at(-1)
  if (!top || e.key !== 'Tab' || e.defaultPrevented) return
  const stops = tabbableIn(top.root)
  const active = document.activeElement as HTMLElement | null
  const inside = !!active && top.root.contains(active)
  if (!stops.length) {
    e.preventDefault()
    if (!inside) fallback(top.root)?.focus()
    return
  }
  const first = stops[0]
  const last = stops[stops.length - 1]
  if (e.shiftKey && (!inside || active === first || active === fallback(top.root))) {
    e.preventDefault()
    last.focus()
  } else if (!e.shiftKey && (!inside || active === last)) {
    e.preventDefault()
    first.focus()
  }
}

// Heard as the key leaves the page, so that what is inside the overlay and handles Escape itself
// (a list under a field, say) goes first and keeps the overlay open.
function onEscape(e: KeyboardEvent) {
  const top = layers.at(-1)
  if (!top?.escape || e.key !== 'Escape' || e.defaultPrevented || e.isComposing) return
  e.preventDefault()
  top.escape()
}

function open(root: HTMLElement, escape?: () => void) {
  if (layers.some((l) => l.root === root)) return
  const active = document.activeElement
  const opener = active instanceof HTMLElement && active !== document.body ? active : null
  if (!layers.length) {
    document.addEventListener('keydown', onKeydown, true)
    document.addEventListener('keydown', onEscape)
  }
  const layer = { root, opener, escape }
  layers.push(layer)
  applyInert()
  focusInto(layer)
}

function close(root: HTMLElement) {
  const at = layers.findIndex((l) => l.root === root)
  if (at < 0) return
  const [layer] = layers.splice(at, 1)
  // One overlay may open another as it closes; focus then returns to what opened the first.
  for (const above of layers.slice(at)) {
    if (above.opener && (root.contains(above.opener) || !above.opener.isConnected)) above.opener = layer.opener
  }
  if (!layers.length) {
    document.removeEventListener('keydown', onKeydown, true)
    document.removeEventListener('keydown', onEscape)
  }
  applyInert()
  if (at !== layers.length) return
  const back = layer.opener
  const top = layers.at(-1)
  if (back && back.isConnected && !back.closest('[inert]') && (!top || top.root.contains(back))) back.focus()
  else if (top) focusInto(top)
}

/**
 * Makes `root` (the overlay's outermost element, live while it exists) own the keyboard while
 * `isOpen` holds. The element marked `data-modal-panel` takes focus when nothing inside can.
 * `onEscape`, when given, is what Escape does while this overlay is the top one.
 */
export function useModal(root: Ref<HTMLElement | null>, isOpen: () => boolean, onEscape?: () => void) {
  let held: HTMLElement | null = null
  const release = () => {
    if (held) close(held)
    held = null
  }
  watch(
    () => (isOpen() ? root.value : null),
    (el) => {
      if (el === held) return
      release()
      if (el) {
        held = el
        open(el, onEscape)
      }
    },
    { flush: 'post', immediate: true },
  )
  onBeforeUnmount(release)
}
