// The rules a new password meets, and the hint shown while it does not.
import { isStorablePassword } from './authFiles'
import { MAX_PASSWORD_LENGTH } from './useAuth'

export const MIN_PASSWORD_LENGTH = 6

function length(password: string): number {
  return [...password].length
}

/** Catalog key of the hint for a new password and its confirmation, or null when none. */
export function newPasswordHint(password: string, confirmation: string): string | null {
  const n = length(password)
  if (n > 0 && n < MIN_PASSWORD_LENGTH) return 'setup.password_too_short'
  if (n > MAX_PASSWORD_LENGTH) return 'setup.password_too_long'
  if (!isStorablePassword(password)) return 'setup.password_unsupported'
  if (confirmation !== '' && confirmation !== password) return 'setup.passwords_dont_match'
  return null
}

export function isValidNewPassword(password: string, confirmation: string): boolean {
  const n = length(password)
  return n >= MIN_PASSWORD_LENGTH && n <= MAX_PASSWORD_LENGTH && isStorablePassword(password) && password === confirmation
}
