// The reasons the vault gives when it refuses a step. The screens know these texts and show a
// catalog text of their own for them (failureText.ts); any other reason is shown as it is.
import { MAX_PASSWORD_LENGTH } from './passwordRules'

export { UNSUPPORTED_PASSWORD_TEXT } from './authFiles'

export const WRONG_PASSWORD_TEXT = 'Invalid password'
export const WRONG_CURRENT_PASSWORD_TEXT = 'Current password is incorrect'
export const PASSWORD_REQUIRED_TEXT = 'Password required for password mode unlock'
export const TOO_SHORT_PASSWORD_TEXT = 'Password must be at least 6 characters'
export const TOO_SHORT_NEW_PASSWORD_TEXT = 'New password must be at least 6 characters'
export const TOO_LONG_PASSWORD_TEXT = `Password must be at most ${MAX_PASSWORD_LENGTH} characters`
export const BIOMETRIC_FAILED_TEXT = 'Biometric verification failed'
export const BIOMETRIC_UNAVAILABLE_TEXT = 'Biometric not available on this device'
export const MODE_NOT_ENABLED_TEXT = 'Chosen auth mode is not enabled'
export const NO_USER_TEXT = 'No user to sign in'
