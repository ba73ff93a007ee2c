// Who is signed in: the sign-in over an unlock, the user kept in memory and in localStorage,
// and signing out.
import { invoke } from '@/bridge/bridge'
import { createUser, getUser, listUsers } from '@/data'
import type { AuthMode } from './authFiles'
import { loadAuthSettings } from './authSettings'
import {
  currentUser,
  enabledAuthModes,
  keyChangesDone,
  lockQuietly,
  loggedIn,
  ok,
  refused,
  type AuthResult,
  type SignedInUser,
} from './authState'
import { authenticateWithBiometry, checkBiometryAvailable, getBiometryTypeName } from './biometry'
import { BIOMETRIC_FAILED_TEXT, BIOMETRIC_UNAVAILABLE_TEXT, MODE_NOT_ENABLED_TEXT, NO_USER_TEXT, PASSWORD_REQUIRED_TEXT } from './refusals'
import { unlockVault, unlockVaultResult } from './setUpAndUnlock'
import { readStoredUser } from './storedUser'

function signIn(user: SignedInUser, persist: boolean): void {
  currentUser.value = user
  loggedIn.value = true
  if (persist) {
    localStorage.setItem('user', JSON.stringify(user))
    localStorage.setItem('isAuthenticated', 'true')
  }
}

function storedUser(): SignedInUser | null {
  return readStoredUser() as SignedInUser | null
}

export async function login(userId?: number, password?: string, mode?: AuthMode): Promise<boolean> {
  return (await loginResult(userId, password, mode)).success
}

/** Unlocks with the chosen method and signs the user in; a failure to read the user is thrown. */
export async function loginResult(userId?: number, password?: string, mode?: AuthMode): Promise<AuthResult> {
  await loadAuthSettings()
  const chosen: AuthMode = mode ?? enabledAuthModes.value[0] ?? 'biometric'
  if (!enabledAuthModes.value.includes(chosen)) {
    console.error(MODE_NOT_ENABLED_TEXT)
    return refused(MODE_NOT_ENABLED_TEXT)
  }
  let unlocked: AuthResult
  if (chosen === 'biometric') {
    const status = await checkBiometryAvailable()
    if (!status.isAvailable) return refused(BIOMETRIC_UNAVAILABLE_TEXT)
    const reason = `Use ${getBiometryTypeName(status.biometryType)} to unlock`
    if (!(await authenticateWithBiometry(reason))) return refused(BIOMETRIC_FAILED_TEXT)
    unlocked = await unlockVaultResult('biometric')
  } else {
    if (!password) return refused(PASSWORD_REQUIRED_TEXT)
    unlocked = await unlockVaultResult('password', password)
  }
  if (!unlocked.success) return unlocked

  // The key is installed now; a sign-in that does not complete takes it out again.
  try {
    if (userId !== undefined && userId !== null) {
      const user = await getUser(userId)
      if (user) {
        signIn(user as SignedInUser, true)
        return ok()
      }
    }
    const stored = storedUser()
    if (stored) {
      signIn(stored, false)
      return ok()
    }
  } catch (e) {
    await lockQuietly()
    throw e
  }
  await lockQuietly()
  return refused(NO_USER_TEXT)
}

export async function register(name: string): Promise<SignedInUser | null> {
  try {
    const id = await createUser(name)
    const user = await getUser(id)
    if (!user) return null
    signIn(user as SignedInUser, true)
    return user as SignedInUser
  } catch (e) {
    console.error('Failed to register user:', e)
    return null
  }
}

export async function logout(): Promise<void> {
  await keyChangesDone()
  await invoke('lock_vault')
  loggedIn.value = false
  currentUser.value = null
  localStorage.removeItem('user')
  localStorage.removeItem('isAuthenticated')
}

export async function restoreSession(password?: string, mode?: AuthMode): Promise<boolean> {
  if (localStorage.getItem('isAuthenticated') !== 'true' || !localStorage.getItem('user')) return false
  await loadAuthSettings()
  const chosen: AuthMode = mode ?? enabledAuthModes.value[0] ?? 'biometric'
  const enabled = enabledAuthModes.value

  const biometricUnlock = async (): Promise<boolean> => {
    const status = await checkBiometryAvailable()
    if (!status.isAvailable) return false
    if (!(await authenticateWithBiometry())) return false
    return unlockVault('biometric')
  }

  let unlocked: boolean
  if (chosen === 'biometric' && enabled.includes('biometric')) unlocked = await biometricUnlock()
  else if (chosen === 'password' && enabled.includes('password')) unlocked = !!password && (await unlockVault('password', password))
  else unlocked = enabled.includes('biometric') && (await biometricUnlock())
  if (!unlocked) return false

  let user: SignedInUser | null
  try {
    user = storedUser()
  } catch (e) {
    await lockQuietly()
    throw e
  }
  if (!user) {
    await lockQuietly()
    return false
  }
  signIn(user, false)
  return true
}

export function getUsers() {
  return listUsers()
}
