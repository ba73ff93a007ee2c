// Vault and sign-in state: who is signed in and which unlock methods exist, and the steps that
// set up, unlock and change them over the vault files (authFiles.ts). Every unlock hands the
// password to the core, which derives the data key; the key derivation accepts any text, so the
// password check is opening the password vault.
import { computed, ref } from 'vue'
import { biometric, errorText, invoke } from '@/app/bridge'
import { createUser, getUser, listUsers } from '@/data'
import { movingProtectedFields } from '@/data/protectedFields'
import {
  BIOMETRIC_VAULT,
  OLD_VAULT,
  PASSWORD_VAULT,
  UNSUPPORTED_PASSWORD_TEXT,
  isStorablePassword,
  passwordOpensVault,
  readAuthSettings,
  readBiometricPassword,
  openVaultRecord,
  readVault,
  saveVault,
  writeAuthSettings,
  writeVault,
  type AuthMode,
  type VaultRecord,
} from './authFiles'
import { carryProtectedData, type CarryProgress } from './carryOver'
import { readStoredUser } from './storedUser'
import { MAX_PASSWORD_LENGTH, MIN_PASSWORD_LENGTH, passwordLength } from './passwordRules'
import {
  addVaultPassword,
  afterPasswordOpened,
  changeVaultPassword,
  currentAfterBiometric,
  derive,
  settleChange,
} from './passwordChange'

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

export { MAX_PASSWORD_LENGTH }
export const TOO_LONG_PASSWORD_TEXT = `Password must be at most ${MAX_PASSWORD_LENGTH} characters`

const PROMPT_OPTIONS = { allowDeviceCredential: true, cancelTitle: 'Cancel', fallbackTitle: 'Use Passcode' }
const DEFAULT_REASON = 'Authenticate to access your data'

// ---------------------------------------------------------------- shared state

const loggedIn = ref(false)
const currentUser = ref<SignedInUser | null>(null)
const biometryStatus = ref<BiometryStatus | null>(null)
const enabledAuthModes = ref<AuthMode[]>([])
const vaultInitialized = ref(false)
const isLoggedIn = computed(() => loggedIn.value && currentUser.value !== null)
const authMode = computed<AuthMode>(() => enabledAuthModes.value[0] ?? 'biometric')
/** While protected data moves to a new key (a password change, or one an unlock finishes): how far. */
const carryOver = ref<CarryProgress | null>(null)

// Key changes run one at a time, and signing out waits for the one under way: its data would
// otherwise be left half under each key, with the key needed to finish it wiped.
let keyWork: Promise<unknown> = Promise.resolve()

function oneKeyChangeAtATime<T>(work: () => Promise<T>): Promise<T> {
  const run = keyWork.then(work, work)
  keyWork = run.catch(() => {})
  return run
}

async function showingCarryOver<T>(work: (progress: (p: CarryProgress) => void) => Promise<T>): Promise<T> {
  carryOver.value = { customers: null, done: 0 }
  try {
    return await work((p) => (carryOver.value = p))
  } finally {
    carryOver.value = null
  }
}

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

// A failure after a key went in must not leave the core unlocked behind a failed screen.
async function lockQuietly(): Promise<void> {
  try {
    await invoke('lock_vault')
  } catch (e) {
    console.error('Failed to lock vault:', e)
  }
}

// ---------------------------------------------------------------- biometrics

async function checkBiometryAvailable(): Promise<BiometryStatus> {
  try {
    const s = await biometric.status()
    biometryStatus.value = { isAvailable: s.isAvailable === true, biometryType: Number(s.biometryType) || 0 }
  } catch (e) {
    console.error('Failed to check biometry status:', e)
    biometryStatus.value = { isAvailable: false, biometryType: 0 }
  }
  return biometryStatus.value
}

function getBiometryTypeName(type: number): string {
  switch (type) {
    case 1:
    case 2:
      return 'Touch ID'
    case 3:
      return 'Face ID'
    case 4:
      return 'Iris'
    default:
      return 'Biometric'
  }
}

async function authenticateWithBiometry(reason: string = DEFAULT_REASON): Promise<boolean> {
  try {
    await biometric.authenticate(reason, PROMPT_OPTIONS)
    return true
  } catch (e) {
    console.error('Biometry authentication failed:', e)
    return false
  }
}

// ---------------------------------------------------------------- settings

async function loadAuthSettings(): Promise<void> {
  try {
    const settings = await readAuthSettings()
    // A set-up over an old key file that ended before its settings were written: its vault
    // files say which methods it made, and the unlock that finishes it writes them.
    const unfinished = !settings.initialized && (await invoke<boolean>('old_key_exists')) ? await modesOfVaultFiles() : []
    enabledAuthModes.value = unfinished.length > 0 ? unfinished : settings.modes
    vaultInitialized.value = settings.initialized
  } catch (e) {
    console.error('Failed to load auth settings:', e)
  }
}

async function saveAuthSettings(modes: AuthMode[]): Promise<void> {
  try {
    await writeAuthSettings(modes)
    enabledAuthModes.value = [...modes]
    vaultInitialized.value = true
  } catch (e) {
    console.error('Failed to save auth settings:', e)
  }
}

// ---------------------------------------------------------------- status

async function checkVaultStatus(): Promise<VaultStatus> {
  // Independent reads, asked at once: the route guard waits for them before every screen.
  const [exists, oldKeyExists, hasOldVault, hasBiometricVault, hasPasswordVault] = await Promise.all([
    invoke<boolean>('vault_exists'),
    invoke<boolean>('old_key_exists'),
    invoke<boolean>('vault_file_exists', { filename: OLD_VAULT }),
    invoke<boolean>('vault_file_exists', { filename: BIOMETRIC_VAULT }),
    invoke<boolean>('vault_file_exists', { filename: PASSWORD_VAULT }),
    loadAuthSettings(),
  ])
  return {
    exists,
    oldKeyExists,
    enabledModes: [...enabledAuthModes.value],
    initialized: vaultInitialized.value,
    hasOldVault,
    hasBiometricVault,
    hasPasswordVault,
  }
}

// ---------------------------------------------------------------- set-up and unlock

async function setupVault(useBiometric: boolean, password: string): Promise<boolean> {
  if (!password || passwordLength(password) < MIN_PASSWORD_LENGTH) {
    console.error('Password is required for vault setup')
    return false
  }
  if (passwordLength(password) > MAX_PASSWORD_LENGTH) {
    console.error('Failed to setup vault:', TOO_LONG_PASSWORD_TEXT)
    return false
  }
  if (!isStorablePassword(password)) {
    console.error('Failed to setup vault:', UNSUPPORTED_PASSWORD_TEXT)
    return false
  }
  let keyInstalled = false
  let carried = false
  const created: string[] = []
  try {
    if (useBiometric && !(await authenticateWithBiometry('Verify biometric for setup'))) return false

    // Data written under an old key file moves to the new key before the file goes.
    const oldKeyExists = await invoke<boolean>('old_key_exists')
    const oldKey = oldKeyExists ? await invoke<string>('read_old_key') : null
    const installOldKey = () => invoke('set_encryption_key', { keyBase64: oldKey })

    keyInstalled = true
    // With an old key file the carry-over below installs the new key.
    if (!oldKey) await invoke('derive_and_set_encryption_key', { password })
    const modes: AuthMode[] = useBiometric ? ['biometric', 'password'] : ['password']

    // The password vault first: a set-up that ends after it can be finished with the password.
    const files = useBiometric ? [PASSWORD_VAULT, BIOMETRIC_VAULT] : [PASSWORD_VAULT]
    for (const file of files) {
      if (oldKey && !(await invoke<boolean>('vault_file_exists', { filename: file }))) created.push(file)
      await writeVault(file === BIOMETRIC_VAULT ? 'biometric' : 'password', password)
    }

    if (oldKey) {
      await oneKeyChangeAtATime(() =>
        movingProtectedFields(async () => {
          carried = true
          await carryProtectedData(installOldKey, derive(password))
        }),
      )
      carried = false
      created.length = 0
    }

    // The settings before the old key file goes: while that file is there, an unlock finishes
    // whatever of the set-up is left.
    await saveAuthSettings(modes)
    if (await invoke<boolean>('vault_file_exists', { filename: OLD_VAULT })) await invoke('delete_vault_file', { filename: OLD_VAULT })
    if (oldKeyExists) await invoke('delete_old_key')
    return true
  } catch (e) {
    console.error('Failed to setup vault:', e)
    // With the old key file still in place, the set-up must be repeatable: what moved goes back
    // under the old key, and the vault files this attempt created go, so the next start leads
    // to set-up again.
    if (carried) {
      try {
        const oldKey = await invoke<string>('read_old_key')
        await movingProtectedFields(() =>
          carryProtectedData(derive(password), () => invoke('set_encryption_key', { keyBase64: oldKey })),
        )
      } catch (undoError) {
        console.error('Failed to move the data back under the old key:', undoError)
      }
    }
    for (const file of created) {
      try {
        await invoke('delete_vault_file', { filename: file })
      } catch (cleanupError) {
        console.error('Failed to remove a vault file of the failed set-up:', cleanupError)
      }
    }
    if (keyInstalled) await lockQuietly()
    return false
  }
}

async function unlockVault(mode: AuthMode, password?: string): Promise<boolean> {
  try {
    let current: string
    if (mode === 'biometric') {
      current = await unlockWithBiometricVault(await readVault('biometric'))
    } else {
      if (!password) {
        console.error('Password required for password mode unlock')
        return false
      }
      let record: VaultRecord
      try {
        record = await readVault('password', password)
      } catch {
        throw 'Invalid password'
      }
      current = await unlockWithPassword(password, record)
    }
    await finishSetUpOverOldKey(current)
    return true
  } catch (e) {
    console.error('Failed to unlock vault:', e)
    return false
  }
}

// A change that an ended process left is settled here, before the key goes in (passwordChange.ts
// says how). Should settling fail (a folder that cannot be written), the unlock still succeeds
// with the current password, and the next unlock tries again.
async function settling(current: string, work: () => Promise<void>): Promise<void> {
  try {
    await oneKeyChangeAtATime(() => showingCarryOver(() => work()))
  } catch (e) {
    console.error('Failed to finish an interrupted password change:', e)
  }
  await invoke('derive_and_set_encryption_key', { password: current })
}

// A set-up over an old key file that ended before it finished leaves that file behind, with
// the customers it had not moved yet still under it: they move now, and the set-up's last steps
// follow. Should that fail, the unlock still stands and the next one tries again.
async function finishSetUpOverOldKey(current: string): Promise<void> {
  if (!(await invoke<boolean>('old_key_exists'))) return
  try {
    const oldKey = await invoke<string>('read_old_key')
    const installOldKey = () => invoke('set_encryption_key', { keyBase64: oldKey })
    await oneKeyChangeAtATime(() =>
      showingCarryOver((progress) => movingProtectedFields(() => carryProtectedData(installOldKey, derive(current), progress))),
    )
    if (!vaultInitialized.value) await saveAuthSettings(await modesOfVaultFiles())
    if (await invoke<boolean>('vault_file_exists', { filename: OLD_VAULT })) await invoke('delete_vault_file', { filename: OLD_VAULT })
    await invoke('delete_old_key')
  } catch (e) {
    console.error('Failed to finish the set-up over the old key file:', e)
    await derive(current)()
  }
}

async function modesOfVaultFiles(): Promise<AuthMode[]> {
  const [biometricFile, passwordFile] = await Promise.all([
    invoke<boolean>('vault_file_exists', { filename: BIOMETRIC_VAULT }),
    invoke<boolean>('vault_file_exists', { filename: PASSWORD_VAULT }),
  ])
  return [...(biometricFile ? ['biometric' as const] : []), ...(passwordFile ? ['password' as const] : [])]
}

async function unlockWithPassword(typed: string, record: VaultRecord): Promise<string> {
  // The biometric vault too: a change may have ended before it dropped the previous password.
  const biometricFile = await invoke<boolean>('vault_file_exists', { filename: BIOMETRIC_VAULT })
  const biometricRecord = biometricFile ? await readVault('biometric').catch(() => null) : null
  const left = afterPasswordOpened(typed, record, biometricRecord)
  if (!left) {
    await invoke('derive_and_set_encryption_key', { password: typed })
    return typed
  }
  await settling(typed, async () => {
    await settleChange(typed, left.others, left.rewrite, (p) => (carryOver.value = p))
  })
  return typed
}

async function unlockWithBiometricVault(record: VaultRecord): Promise<string> {
  if (record.next === null) {
    await invoke('derive_and_set_encryption_key', { password: record.password })
    return record.password
  }
  const found = await currentAfterBiometric(record)
  await settling(found.current, async () => {
    await settleChange(found.current, found.others, found.rewrite, (p) => (carryOver.value = p))
    // A password added to a biometric-only vault had its vault written but not its method.
    if (found.passwordVaultOpens) {
      await loadAuthSettings()
      if (!enabledAuthModes.value.includes('password')) await saveAuthSettings([...enabledAuthModes.value, 'password'])
    }
  })
  return found.current
}

// ---------------------------------------------------------------- sign-in

async function login(userId?: number, password?: string, mode?: AuthMode): Promise<boolean> {
  await loadAuthSettings()
  const chosen: AuthMode = mode ?? enabledAuthModes.value[0] ?? 'biometric'
  if (!enabledAuthModes.value.includes(chosen)) {
    console.error('Chosen auth mode is not enabled')
    return false
  }
  if (chosen === 'biometric') {
    const status = await checkBiometryAvailable()
    if (!status.isAvailable) return false
    const reason = `Use ${getBiometryTypeName(status.biometryType)} to unlock`
    if (!(await authenticateWithBiometry(reason))) return false
    if (!(await unlockVault('biometric'))) return false
  } else {
    if (!password || !(await unlockVault('password', password))) return false
  }

  // The key is installed now; a sign-in that does not complete takes it out again.
  try {
    if (userId !== undefined && userId !== null) {
      const user = await getUser(userId)
      if (user) {
        signIn(user as SignedInUser, true)
        return true
      }
    }
    const stored = storedUser()
    if (stored) {
      signIn(stored, false)
      return true
    }
  } catch (e) {
    await lockQuietly()
    throw e
  }
  await lockQuietly()
  return false
}

async function register(name: string): Promise<SignedInUser | null> {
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

async function logout(): Promise<void> {
  await keyWork
  await invoke('lock_vault')
  loggedIn.value = false
  currentUser.value = null
  localStorage.removeItem('user')
  localStorage.removeItem('isAuthenticated')
}

async function restoreSession(password?: string, mode?: AuthMode): Promise<boolean> {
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

function getUsers() {
  return listUsers()
}

// ---------------------------------------------------------------- unlock methods

function fail(prefix: string, e: unknown): AuthResult {
  console.error(prefix, e)
  return { success: false, error: errorText(e) }
}

async function enableAuthMode(mode: AuthMode, password?: string): Promise<AuthResult> {
  try {
    if (enabledAuthModes.value.includes(mode)) return { success: true }
    if (mode === 'biometric') {
      const status = await checkBiometryAvailable()
      if (!status.isAvailable) throw 'Biometric not available on this device'
      if (!(await authenticateWithBiometry('Verify biometric to enable'))) throw 'Biometric verification failed'
    } else {
      if (!password || passwordLength(password) < MIN_PASSWORD_LENGTH) throw 'Password must be at least 6 characters'
      if (passwordLength(password) > MAX_PASSWORD_LENGTH) throw TOO_LONG_PASSWORD_TEXT
      if (!isStorablePassword(password)) throw UNSUPPORTED_PASSWORD_TEXT
    }
    if (enabledAuthModes.value.length === 0) throw 'No existing vault to get password from'
    if (!(await invoke<boolean>('is_vault_unlocked'))) throw 'Vault must be unlocked to enable new auth mode'

    let current: string
    if (enabledAuthModes.value[0] === 'biometric') {
      current = await readBiometricPassword()
    } else {
      if (!password) throw 'Current password required'
      if (!(await passwordOpensVault(password))) throw 'Current password is incorrect'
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

async function disableAuthMode(mode: AuthMode): Promise<AuthResult> {
  try {
    if (mode === 'password') throw 'Password authentication cannot be disabled'
    if (!enabledAuthModes.value.includes(mode)) return { success: true }
    if (!(await authenticateWithBiometry('Verify to disable biometric'))) throw 'Biometric verification failed'
    await invoke('delete_vault_file', { filename: BIOMETRIC_VAULT })
    await saveAuthSettings(enabledAuthModes.value.filter((m) => m !== mode))
    return { success: true }
  } catch (e) {
    return fail('Failed to disable auth mode:', e)
  }
}

async function changePassword(currentPassword: string, newPassword: string): Promise<AuthResult> {
  try {
    if (!enabledAuthModes.value.includes('password')) throw 'Password authentication is not enabled'
    if (!newPassword || passwordLength(newPassword) < MIN_PASSWORD_LENGTH) throw 'New password must be at least 6 characters'
    if (passwordLength(newPassword) > MAX_PASSWORD_LENGTH) throw TOO_LONG_PASSWORD_TEXT
    if (!isStorablePassword(newPassword)) throw UNSUPPORTED_PASSWORD_TEXT
    const opened = await openVaultRecord('password', currentPassword).catch(() => null)
    if (!opened) throw 'Current password is incorrect'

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

// ---------------------------------------------------------------- the module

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
  checkVaultStatus,
  setupVault,
  unlockVault,
  login,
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
