// The rules a new password meets, and the hint shown while it does not.
import { isStorablePassword } from './authFiles'

export const MIN_PASSWORD_LENGTH = 6
/** The core refuses longer passwords; the screens say so while one is typed. */
export const MAX_PASSWORD_LENGTH = __MAX_PASSWORD_LENGTH__

/** Length in characters as the user sees them (code points), not UTF-16 units. */
export function passwordLength(password: string): number {
  return [...password].length
}

/** Catalog key of the hint for a new password and its confirmation, or null when none. */
export function newPasswordHint(password: string, confirmation: string): string | null {
  const n = passwordLength(password)
  if (n > 0 && n < MIN_PASSWORD_LENGTH) return 'setup.password_too_short'
  if (n > MAX_PASSWORD_LENGTH) return 'setup.password_too_long'
  if (!isStorablePassword(password)) return 'setup.password_unsupported'
  if (confirmation !== '' && confirmation !== password) return 'setup.passwords_dont_match'
  return null
}

export function isValidNewPassword(password: string, confirmation: string): boolean {
  const n = passwordLength(password)
  return n >= MIN_PASSWORD_LENGTH && n <= MAX_PASSWORD_LENGTH && isStorablePassword(password) && password === confirmation
}
