// The user record kept in localStorage at sign-in, read in one place so every screen agrees on
// what counts as missing and what as unreadable.

export interface StoredUser {
  id?: unknown
  name?: unknown
  [column: string]: unknown
}

/** The stored user, or null when none is stored; throws a SyntaxError when the text is unreadable. */
export function readStoredUser(): StoredUser | null {
  const text = localStorage.getItem('user')
  if (!text) return null
  const value: unknown = JSON.parse(text)
  if (value === null) return null
  if (typeof value !== 'object' || Array.isArray(value)) throw new SyntaxError('The stored user is not a record')
  return value as StoredUser
}

/** The stored user, with an unreadable record counted as a missing one. */
export function storedUserOrNull(): StoredUser | null {
  try {
    return readStoredUser()
  } catch {
    return null
  }
}

/** The stored user's id (a number, or digits as text), or null. */
export function storedUserId(): number | null {
  const id = storedUserOrNull()?.id
  if (typeof id === 'number' && Number.isFinite(id)) return id
  if (typeof id === 'string' && /^\d+$/.test(id)) return Number(id)
  return null
}
