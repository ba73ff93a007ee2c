// Setting the vault up and unlocking it. Every unlock hands the password to the core, which
// derives the data key; the key derivation accepts any text, so the password check is opening
// the password vault. An unlock also finishes what an ended process left: a password change
// (passwordChange.ts) or a set-up over an old key file.
import { errorText, invoke } from '@/bridge/bridge'
import { movingProtectedFields } from '@/data/protectedFields'
import {
  BIOMETRIC_VAULT,
  OLD_VAULT,
  PASSWORD_VAULT,
  isStorablePassword,
  readVault,
  writeVault,
  type AuthMode,
  type VaultRecord,
} from './authFiles'
import { loadAuthSettings, loadAuthSettingsKnowing, modesOfVaultFiles, saveAuthSettings } from './authSettings'
import {
  carryOver,
  enabledAuthModes,
  lockQuietly,
  ok,
  oneKeyChangeAtATime,
  refused,
  showingCarryOver,
  vaultInitialized,
  type AuthResult,
  type VaultStatus,
} from './authState'
import { authenticateWithBiometry } from './biometry'
import { carryProtectedData } from './carryOver'
import { afterPasswordOpened, currentAfterBiometric, derive, settleChange } from './passwordChange'
import { MAX_PASSWORD_LENGTH, MIN_PASSWORD_LENGTH, passwordLength } from './passwordRules'
import {
  BIOMETRIC_FAILED_TEXT,
  PASSWORD_REQUIRED_TEXT,
  TOO_LONG_PASSWORD_TEXT,
  TOO_SHORT_PASSWORD_TEXT,
  UNSUPPORTED_PASSWORD_TEXT,
  WRONG_PASSWORD_TEXT,
} from './refusals'

type KeyFiles = Pick<VaultStatus, 'exists' | 'oldKeyExists'>
let askedEarly: Promise<KeyFiles> | null = null

async function askKeyFiles(): Promise<KeyFiles> {
  const [exists, oldKeyExists] = await Promise.all([invoke<boolean>('vault_exists'), invoke<boolean>('old_key_exists')])
  return { exists, oldKeyExists }
}

/** Asks for the key files while the page still starts, for the first navigation's check: at
 *  start the core's answer takes tens of milliseconds to reach the page. */
export function askKeyFilesEarly(): void {
  askedEarly = askKeyFiles()
  askedEarly.catch(() => {})
}

/** The answer asked for at start, once; the first navigation takes it, or nothing does. */
export function takeEarlyKeyFiles(): Promise<KeyFiles> | null {
  const early = askedEarly
  askedEarly = null
  return early
}

/** Whether the vault's key file and an old key file exist: all that decides between the unlock
 *  and the set-up screen. */
export function checkKeyFiles(): Promise<KeyFiles> {
  return askKeyFiles()
}

export async function checkVaultStatus(): Promise<VaultStatus> {
  // Independent reads, asked at once: the route guard waits for them before every screen. The
  // settings take the old key file's answer from here rather than asking again after their reads.
  const vault = invoke<boolean>('vault_exists')
  const oldKey = invoke<boolean>('old_key_exists')
  const [exists, oldKeyExists, hasOldVault, hasBiometricVault, hasPasswordVault] = await Promise.all([
    vault,
    oldKey,
    invoke<boolean>('vault_file_exists', { filename: OLD_VAULT }),
    invoke<boolean>('vault_file_exists', { filename: BIOMETRIC_VAULT }),
    invoke<boolean>('vault_file_exists', { filename: PASSWORD_VAULT }),
    loadAuthSettingsKnowing(() => oldKey),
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

// ---------------------------------------------------------------- set-up

export async function setupVault(useBiometric: boolean, password: string): Promise<boolean> {
  return (await setupVaultResult(useBiometric, password)).success
}

export async function setupVaultResult(useBiometric: boolean, password: string): Promise<AuthResult> {
  if (!password || passwordLength(password) < MIN_PASSWORD_LENGTH) {
    console.error('Password is required for vault setup')
    return refused(TOO_SHORT_PASSWORD_TEXT)
  }
  if (passwordLength(password) > MAX_PASSWORD_LENGTH) {
    console.error('Failed to setup vault:', TOO_LONG_PASSWORD_TEXT)
    return refused(TOO_LONG_PASSWORD_TEXT)
  }
  if (!isStorablePassword(password)) {
    console.error('Failed to setup vault:', UNSUPPORTED_PASSWORD_TEXT)
    return refused(UNSUPPORTED_PASSWORD_TEXT)
  }
  let keyInstalled = false
  let carried = false
  const created: string[] = []
  try {
    if (useBiometric && !(await authenticateWithBiometry('Verify biometric for setup'))) return refused(BIOMETRIC_FAILED_TEXT)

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
    return ok()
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
    return refused(errorText(e))
  }
}

// ---------------------------------------------------------------- unlock

export async function unlockVault(mode: AuthMode, password?: string): Promise<boolean> {
  return (await unlockVaultResult(mode, password)).success
}

export async function unlockVaultResult(mode: AuthMode, password?: string): Promise<AuthResult> {
  try {
    let current: string
    if (mode === 'biometric') {
      current = await unlockWithBiometricVault(await readVault('biometric'))
    } else {
      if (!password) {
        console.error(PASSWORD_REQUIRED_TEXT)
        return refused(PASSWORD_REQUIRED_TEXT)
      }
      let record: VaultRecord
      try {
        record = await readVault('password', password)
      } catch {
        throw WRONG_PASSWORD_TEXT
      }
      current = await unlockWithPassword(password, record)
    }
    await finishSetUpOverOldKey(current)
    return ok()
  } catch (e) {
    console.error('Failed to unlock vault:', e)
    return refused(errorText(e))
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
