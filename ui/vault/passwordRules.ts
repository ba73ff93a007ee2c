// The rules a new password meets, and the hint shown while it does not.
import { i18n } from '@/i18n'
import { isStorablePassword } from './useAuth'

export const MIN_PASSWORD_LENGTH = 6

// The vault stores one byte per character; the catalogs have no text for that rule yet, so it
// is added to both languages here.
i18n.global.mergeLocaleMessage('en', {
  vault: { password_unsupported: 'Use only characters up to U+00FF (Latin-1); symbols such as € cannot be stored' },
})
i18n.global.mergeLocaleMessage('de', {
  vault: {
    password_unsupported: 'Nur Zeichen bis U+00FF (Latin-1) verwenden; Zeichen wie € können nicht gespeichert werden',
  },
})

function length(password: string): number {
  return [...password].length
}

/** Catalog key of the hint for a new password and its confirmation, or null when none. */
export function newPasswordHint(password: string, confirmation: string): string | null {
  const n = length(password)
  if (n > 0 && n < MIN_PASSWORD_LENGTH) return 'setup.password_too_short'
  if (!isStorablePassword(password)) return 'vault.password_unsupported'
  if (confirmation !== '' && confirmation !== password) return 'setup.passwords_dont_match'
  return null
}

export function isValidNewPassword(password: string, confirmation: string): boolean {
  return length(password) >= MIN_PASSWORD_LENGTH && isStorablePassword(password) && password === confirmation
}
