// Leaving a screen that holds unsaved input asks first: the route's leave (and, for screens that
// show another record on the same route, its update) waits for the user's answer in the app's
// own dialog. Staying keeps the screen as it is; a signed-out user (the lock, redo onboarding)
// leaves without a question, since the screen cannot be used anyway.
import { onBeforeUnmount, ref } from 'vue'
import { onBeforeRouteLeave, onBeforeRouteUpdate } from 'vue-router'

export function useLeaveGuard(options: { unsaved: () => boolean; signedIn: () => boolean; onUpdate?: boolean }) {
  const open = ref(false)
  let pending: ((leave: boolean) => void) | null = null

  function answer(leave: boolean) {
    open.value = false
    const settle = pending
    pending = null
    settle?.(leave)
  }

  function ask(): Promise<boolean> {
    // A second navigation while the question stands replaces the first.
    pending?.(false)
    open.value = true
    return new Promise((resolve) => (pending = resolve))
  }

  const guard = async () => (!options.signedIn() || !options.unsaved() ? true : await ask())
  onBeforeRouteLeave(guard)
  if (options.onUpdate) onBeforeRouteUpdate(guard)
  onBeforeUnmount(() => answer(false))

  return {
    open,
    discard: () => answer(true),
    stay: () => answer(false),
  }
}
