// What a screen shows for a refused vault step: for a reason it knows, a catalog text in the
// interface's language; for any other, what failed (the screen's own text) and the reason as it
// came. The security card puts both in one notification, the sign-in screens in two lines.
import {
  BIOMETRIC_FAILED_TEXT,
  BIOMETRIC_UNAVAILABLE_TEXT,
  PASSWORD_REQUIRED_TEXT,
  TOO_LONG_PASSWORD_TEXT,
  TOO_SHORT_NEW_PASSWORD_TEXT,
  TOO_SHORT_PASSWORD_TEXT,
  UNSUPPORTED_PASSWORD_TEXT,
  WRONG_CURRENT_PASSWORD_TEXT,
  WRONG_PASSWORD_TEXT,
} from './refusals'

export type Translate = (key: string, params?: Record<string, unknown>) => string

/** Catalog keys by refusal text. */
export type RefusalKeys = Record<string, string>

const KNOWN_REFUSALS: RefusalKeys = {
  [WRONG_PASSWORD_TEXT]: 'auth.invalid_password',
  [PASSWORD_REQUIRED_TEXT]: 'auth.enter_password',
  [WRONG_CURRENT_PASSWORD_TEXT]: 'settings.security.wrong_current_password',
  [BIOMETRIC_FAILED_TEXT]: 'settings.security.biometric_failed',
  [BIOMETRIC_UNAVAILABLE_TEXT]: 'settings.security.biometric_unavailable',
  [TOO_SHORT_PASSWORD_TEXT]: 'setup.password_too_short',
  [TOO_SHORT_NEW_PASSWORD_TEXT]: 'setup.password_too_short',
  [TOO_LONG_PASSWORD_TEXT]: 'setup.password_too_long',
  [UNSUPPORTED_PASSWORD_TEXT]: 'setup.password_unsupported',
}

/** The sign-in screens' words for a biometric refusal. */
export const UNLOCK_TEXTS: RefusalKeys = {
  [BIOMETRIC_FAILED_TEXT]: 'auth.auth_failed',
  [BIOMETRIC_UNAVAILABLE_TEXT]: 'auth.biometry_unavailable',
}
/** The set-up screens' words: the prompt inside the set-up reads as the one before it. */
export const SET_UP_TEXTS: RefusalKeys = {
  [BIOMETRIC_FAILED_TEXT]: 'setup.biometric_failed',
}

export interface Failure {
  /** The catalog text of a known refusal, else what failed. */
  message: string
  /** The reason as it came, when no catalog text says it. */
  reason: string | null
}

/** `fallback` is the screen's text for what failed; `own` gives the screen's catalog texts
 *  where they differ from the common ones. */
export function describeFailure(t: Translate, error: string | undefined, fallback: string, own: RefusalKeys = {}): Failure {
  if (!error) return { message: fallback, reason: null }
  const key = own[error] ?? KNOWN_REFUSALS[error]
  return key ? { message: t(key), reason: null } : { message: fallback, reason: error }
}

/** The failure as one line. */
export function failureLine(t: Translate, failure: Failure): string {
  return failure.reason === null ? failure.message : t('settings.security.failed_because', { action: failure.message, reason: failure.reason })
}

/** A message of the screen's own, without a reason. */
export function plainFailure(message: string): Failure {
  return { message, reason: null }
}
