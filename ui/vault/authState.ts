// The sign-in state every screen shares: who is signed in, which unlock methods exist, what the
// biometry reported, and how far a move of the data to a new key has come. Created once when
// the interface loads; the other auth modules change it, useAuth hands it out.
import { computed, ref } from 'vue'
import { invoke } from '@/bridge/bridge'
import type { AuthMode } from './authFiles'
import type { CarryProgress } from './carryOver'

export type { AuthMode } from './authFiles'

export interface BiometryStatus {
  isAvailable: boolean
  biometryType: number
}

export interface VaultStatus {
  exists: boolean
  oldKeyExists: boolean
  enabledModes: AuthMode[]
  initialized: boolean
  hasOldVault: boolean
  hasBiometricVault: boolean
  hasPasswordVault: boolean
}

export interface AuthResult {
  success: boolean
  error?: string
}

export interface SignedInUser {
  id: number
  name: string
  [column: string]: unknown
}

export const loggedIn = ref(false)
export const currentUser = ref<SignedInUser | null>(null)
export const biometryStatus = ref<BiometryStatus | null>(null)
export const enabledAuthModes = ref<AuthMode[]>([])
export const vaultInitialized = ref(false)
export const isLoggedIn = computed(() => loggedIn.value && currentUser.value !== null)
export const authMode = computed<AuthMode>(() => enabledAuthModes.value[0] ?? 'biometric')
/** While protected data moves to a new key (a password change, or one an unlock finishes): how far. */
export const carryOver = ref<CarryProgress | null>(null)

// Key changes run one at a time, and signing out waits for the one under way: its data would
// otherwise be left half under each key, with the key needed to finish it wiped.
let keyWork: Promise<unknown> = Promise.resolve()

export function oneKeyChangeAtATime<T>(work: () => Promise<T>): Promise<T> {
  const run = keyWork.then(work, work)
  keyWork = run.catch(() => {})
  return run
}

/** Settles once the key change under way, if any, has ended. */
export function keyChangesDone(): Promise<unknown> {
  return keyWork
}

export async function showingCarryOver<T>(work: (progress: (p: CarryProgress) => void) => Promise<T>): Promise<T> {
  carryOver.value = { customers: null, done: 0 }
  try {
    return await work((p) => (carryOver.value = p))
  } finally {
    carryOver.value = null
  }
}

// A failure after a key went in must not leave the core unlocked behind a failed screen.
export async function lockQuietly(): Promise<void> {
  try {
    await invoke('lock_vault')
  } catch (e) {
    console.error('Failed to lock vault:', e)
  }
}

export function ok(): AuthResult {
  return { success: true }
}

export function refused(error: string): AuthResult {
  return { success: false, error }
}
