import { BridgeError } from '@/app/bridge'

// The customers and products screens work for the user stored at sign-in, or user 1.
export function storedUserId(): number {
  try {
    const user = JSON.parse(localStorage.getItem('user') ?? 'null') as { id?: unknown } | null
    const id = user?.id
    if (typeof id === 'number' && Number.isFinite(id)) return id
    if (typeof id === 'string' && /^\d+$/.test(id)) return Number(id)
  } catch {
    // An unreadable record counts as a missing one.
  }
  return 1
}

/** The message of an error raised by the interface itself; none for a failed bridge call. */
export function ownErrorMessage(e: unknown): string | null {
  return e instanceof Error && !(e instanceof BridgeError) && e.message ? e.message : null
}
