// Which unlock methods are enabled, as the settings store keeps them and the shared state shows them.
import { invoke } from '@/bridge/bridge'
import { BIOMETRIC_VAULT, PASSWORD_VAULT, readAuthSettings, writeAuthSettings, type AuthMode } from './authFiles'
import { enabledAuthModes, vaultInitialized } from './authState'

export function loadAuthSettings(): Promise<void> {
  return loadAuthSettingsKnowing(() => invoke<boolean>('old_key_exists'))
}

/** `oldKeyExists` may be an answer asked for already, beside the settings' own reads. */
export async function loadAuthSettingsKnowing(oldKeyExists: () => Promise<boolean>): Promise<void> {
  try {
    const settings = await readAuthSettings()
    // A set-up over an old key file that ended before its settings were written: its vault
    // files say which methods it made, and the unlock that finishes it writes them.
    const unfinished = !settings.initialized && (await oldKeyExists()) ? await modesOfVaultFiles() : []
    enabledAuthModes.value = unfinished.length > 0 ? unfinished : settings.modes
    vaultInitialized.value = settings.initialized
  } catch (e) {
    console.error('Failed to load auth settings:', e)
  }
}

export async function saveAuthSettings(modes: AuthMode[]): Promise<void> {
  try {
    await writeAuthSettings(modes)
    enabledAuthModes.value = [...modes]
    vaultInitialized.value = true
  } catch (e) {
    console.error('Failed to save auth settings:', e)
  }
}

export async function modesOfVaultFiles(): Promise<AuthMode[]> {
  const [biometricFile, passwordFile] = await Promise.all([
    invoke<boolean>('vault_file_exists', { filename: BIOMETRIC_VAULT }),
    invoke<boolean>('vault_file_exists', { filename: PASSWORD_VAULT }),
  ])
  return [...(biometricFile ? ['biometric' as const] : []), ...(passwordFile ? ['password' as const] : [])]
}
