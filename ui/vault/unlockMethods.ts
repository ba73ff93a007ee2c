// Turning unlock methods on and off and changing the password, for a signed-in user. A change
// of the data key runs through passwordChange.ts, one at a time, showing its carry-over.
import { errorText, invoke } from '@/app/bridge'
import {
  BIOMETRIC_VAULT,
  isStorablePassword,
  openVaultRecord,
  passwordOpensVault,
  readBiometricPassword,
  saveVault,
  type AuthMode,
} from './authFiles'
import { saveAuthSettings } from './authSettings'
import { enabledAuthModes, oneKeyChangeAtATime, showingCarryOver, type AuthResult } from './authState'
import { authenticateWithBiometry, checkBiometryAvailable } from './biometry'
import { addVaultPassword, changeVaultPassword } from './passwordChange'
import { MAX_PASSWORD_LENGTH, MIN_PASSWORD_LENGTH, passwordLength } from './passwordRules'
import {
  BIOMETRIC_FAILED_TEXT,
  BIOMETRIC_UNAVAILABLE_TEXT,
  TOO_LONG_PASSWORD_TEXT,
  TOO_SHORT_NEW_PASSWORD_TEXT,
  TOO_SHORT_PASSWORD_TEXT,
  UNSUPPORTED_PASSWORD_TEXT,
  WRONG_CURRENT_PASSWORD_TEXT,
} from './refusals'

function fail(prefix: string, e: unknown): AuthResult {
  console.error(prefix, e)
  return { success: false, error: errorText(e) }
}

export async function enableAuthMode(mode: AuthMode, password?: string): Promise<AuthResult> {
  try {
    if (enabledAuthModes.value.includes(mode)) return { success: true }
    if (mode === 'biometric') {
      const status = await checkBiometryAvailable()
      if (!status.isAvailable) throw BIOMETRIC_UNAVAILABLE_TEXT
      if (!(await authenticateWithBiometry('Verify biometric to enable'))) throw BIOMETRIC_FAILED_TEXT
    } else {
      if (!password || passwordLength(password) < MIN_PASSWORD_LENGTH) throw TOO_SHORT_PASSWORD_TEXT
      if (passwordLength(password) > MAX_PASSWORD_LENGTH) throw TOO_LONG_PASSWORD_TEXT
      if (!isStorablePassword(password)) throw UNSUPPORTED_PASSWORD_TEXT
    }
    if (enabledAuthModes.value.length === 0) throw 'No existing vault to get password from'
    if (!(await invoke<boolean>('is_vault_unlocked'))) throw 'Vault must be unlocked to enable new auth mode'

    let current: string
    if (enabledAuthModes.value[0] === 'biometric') {
      // The core opens the biometric vault only right after a confirmation.
      if (!(await authenticateWithBiometry('Verify biometric to add a password'))) throw BIOMETRIC_FAILED_TEXT
      current = await readBiometricPassword()
    } else {
      if (!password) throw 'Current password required'
      if (!(await passwordOpensVault(password))) throw WRONG_CURRENT_PASSWORD_TEXT
      current = password
    }

    const modes: AuthMode[] = [...enabledAuthModes.value, mode]
    if (mode === 'biometric') {
      await saveVault('biometric', { password: current, next: null })
      await saveAuthSettings(modes)
    } else {
      // The new password becomes the one both vaults hold, and the data moves to its key.
      const next = password!
      await oneKeyChangeAtATime(() =>
        showingCarryOver((progress) => addVaultPassword(current, next, () => saveAuthSettings(modes), progress)),
      )
    }
    return { success: true }
  } catch (e) {
    return fail('Failed to enable auth mode:', e)
  }
}

export async function disableAuthMode(mode: AuthMode): Promise<AuthResult> {
  try {
    if (mode === 'password') throw 'Password authentication cannot be disabled'
    if (!enabledAuthModes.value.includes(mode)) return { success: true }
    if (!(await authenticateWithBiometry('Verify to disable biometric'))) throw BIOMETRIC_FAILED_TEXT
    await invoke('delete_vault_file', { filename: BIOMETRIC_VAULT })
    await saveAuthSettings(enabledAuthModes.value.filter((m) => m !== mode))
    return { success: true }
  } catch (e) {
    return fail('Failed to disable auth mode:', e)
  }
}

export async function changePassword(currentPassword: string, newPassword: string): Promise<AuthResult> {
  try {
    if (!enabledAuthModes.value.includes('password')) throw 'Password authentication is not enabled'
    if (!newPassword || passwordLength(newPassword) < MIN_PASSWORD_LENGTH) throw TOO_SHORT_NEW_PASSWORD_TEXT
    if (passwordLength(newPassword) > MAX_PASSWORD_LENGTH) throw TOO_LONG_PASSWORD_TEXT
    if (!isStorablePassword(newPassword)) throw UNSUPPORTED_PASSWORD_TEXT
    const opened = await openVaultRecord('password', currentPassword).catch(() => null)
    if (!opened) throw WRONG_CURRENT_PASSWORD_TEXT

    const biometricEnabled = enabledAuthModes.value.includes('biometric')
    await oneKeyChangeAtATime(async () => {
      // The data is under the key of this session; without one, under the current password's.
      if (!(await invoke<boolean>('is_vault_unlocked'))) {
        await invoke('derive_and_set_encryption_key', { password: currentPassword })
      }
      await showingCarryOver((progress) => changeVaultPassword(opened, currentPassword, newPassword, biometricEnabled, progress))
    })
    return { success: true }
  } catch (e) {
    return fail('Failed to change password:', e)
  }
}
