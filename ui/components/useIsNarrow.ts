import { onScopeDispose, ref, type Ref } from 'vue'

// Narrow windows (below the "sm" breakpoint, 640 px) get the tab bar and card layouts.
const QUERY = '(max-width: 639.98px)'

export function useIsNarrow(): Ref<boolean> {
  const narrow = ref(false)
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return narrow
  const query = window.matchMedia(QUERY)
  narrow.value = query.matches
  const onChange = (e: MediaQueryListEvent) => (narrow.value = e.matches)
  query.addEventListener('change', onChange)
  onScopeDispose(() => query.removeEventListener('change', onChange))
  return narrow
}
