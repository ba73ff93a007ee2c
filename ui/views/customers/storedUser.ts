import { BridgeError } from '@/bridge/bridge'

import { storedUserId as signedInId } from '@/vault/storedUser'

// The customers and products screens work for the user stored at sign-in, or user 1.
export function storedUserId(): number {
  return signedInId() ?? 1
}

/** The message of an error raised by the interface itself; none for a failed bridge call. */
export function ownErrorMessage(e: unknown): string | null {
  return e instanceof Error && !(e instanceof BridgeError) && e.message ? e.message : null
}
