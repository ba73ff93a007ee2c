// Vault and sign-in, as the screens use it: one module with one shared state. The work lives by
// concern beside it: the shared state (authState.ts), the biometry (biometry.ts), the enabled
// methods (authSettings.ts), set-up and unlock (setUpAndUnlock.ts), who is signed in
// (session.ts) and the changes of unlock methods (unlockMethods.ts), over the vault files of
// authFiles.ts. Each of setupVault, unlockVault and login answers true or false; its *Result
// form answers the same with the reason of a refusal.
import { loadAuthSettings } from './authSettings'
import {
  authMode,
  biometryStatus,
  carryOver,
  currentUser,
  enabledAuthModes,
  isLoggedIn,
  vaultInitialized,
} from './authState'
import { authenticateWithBiometry, checkBiometryAvailable, getBiometryTypeName } from './biometry'
import { getUsers, login, loginResult, logout, register, restoreSession } from './session'
import { checkKeyFiles, checkVaultStatus, takeEarlyKeyFiles, setupVault, setupVaultResult, unlockVault, unlockVaultResult } from './setUpAndUnlock'
import { changePassword, disableAuthMode, enableAuthMode } from './unlockMethods'

export type { AuthMode } from './authFiles'
export type { AuthResult, BiometryStatus, SignedInUser, VaultStatus } from './authState'
export { MAX_PASSWORD_LENGTH } from './passwordRules'
export { TOO_LONG_PASSWORD_TEXT } from './refusals'

const auth = {
  currentUser,
  isLoggedIn,
  biometryStatus,
  enabledAuthModes,
  vaultInitialized,
  authMode,
  carryOver,
  checkBiometryAvailable,
  getBiometryTypeName,
  authenticateWithBiometry,
  checkKeyFiles,
  takeEarlyKeyFiles,
  checkVaultStatus,
  setupVault,
  setupVaultResult,
  unlockVault,
  unlockVaultResult,
  login,
  loginResult,
  register,
  logout,
  restoreSession,
  getUsers,
  loadAuthSettings,
  enableAuthMode,
  disableAuthMode,
  changePassword,
}

export type Auth = typeof auth

export function useAuth(): Auth {
  return auth
}
