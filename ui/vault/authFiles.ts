// The files behind sign-in: the two vault files that keep the user's password (one opened with
// the password itself, one with the build's biometric vault password after a biometric
// confirmation), and the unlock methods in the settings file. No state: useAuth keeps that.
import { SETTINGS_FILE, paths, store, vault } from '@/bridge/bridge'

export type AuthMode = 'biometric' | 'password'

export const PASSWORD_VAULT = 'vault-password.hold'
export const BIOMETRIC_VAULT = 'vault-biometric.hold'
export const OLD_VAULT = 'vault.hold'
const VAULT_CLIENT = 'auth'
const PASSWORD_RECORD = 'user_password'
const NEXT_RECORD = 'next_password'

// Fixed per build: existing biometric vaults open only with the value they were written with.
const biometricVaultPassword: string = __BIOMETRIC_VAULT_PASSWORD__

/** The vault record keeps one byte per character, so only characters up to U+00FF fit. */
export const UNSUPPORTED_PASSWORD_TEXT =
  'Password contains a character that cannot be stored; only characters up to U+00FF are allowed'

export function isStorablePassword(password: string): boolean {
  for (const ch of password) if (ch.charCodeAt(0) > 0xff) return false
  return true
}

function encodePassword(password: string): number[] {
  if (!isStorablePassword(password)) throw UNSUPPORTED_PASSWORD_TEXT
  return [...password].map((ch) => ch.charCodeAt(0))
}

function decodePassword(bytes: number[]): string {
  return bytes.map((b) => String.fromCharCode(b)).join('')
}

// ---------------------------------------------------------------- vault files

function vaultPasswordFor(useBiometric: boolean, password?: string): string {
  return useBiometric ? biometricVaultPassword : (password ?? '')
}

function vaultFileFor(mode: AuthMode): string {
  return mode === 'biometric' ? BIOMETRIC_VAULT : PASSWORD_VAULT
}

// The data folder stays where it is while the process runs: asked for once.
let dataDir: Promise<string> | null = null
function appDataDir(): Promise<string> {
  if (!dataDir) {
    const asking = paths.appDataDir()
    dataDir = asking
    asking.catch(() => {
      if (dataDir === asking) dataDir = null
    })
  }
  return dataDir
}

async function openVault(snapshotPassword: string, fileName: string = OLD_VAULT): Promise<number> {
  const dir = await appDataDir()
  const snapshot = await vault.initialize(`${dir}/${fileName}`, snapshotPassword)
  try {
    await vault.loadClient(snapshot, VAULT_CLIENT)
  } catch {
    await vault.createClient(snapshot, VAULT_CLIENT)
  }
  return snapshot
}

async function storePasswordInVault(snapshot: number, client: string, password: string): Promise<void> {
  await vault.saveStoreRecord(snapshot, client, PASSWORD_RECORD, encodePassword(password))
  await vault.save(snapshot)
}

async function readPasswordFromVault(snapshot: number, client: string = VAULT_CLIENT): Promise<string> {
  const bytes = await vault.getStoreRecord(snapshot, client, PASSWORD_RECORD)
  if (!bytes) throw 'Password not found in vault'
  return decodePassword(bytes)
}

/** What a vault file holds: the password, and while a change of it is under way the password
 *  it is changing to (see passwordChange.ts). */
export interface VaultRecord {
  password: string
  next: string | null
}

export interface OpenedVault {
  snapshot: number
  record: VaultRecord
}

/** Opens a vault file and reads its record; fails as opening fails (a wrong password) or with
 *  "Password not found in vault". */
export async function openVaultRecord(mode: AuthMode, password?: string): Promise<OpenedVault> {
  const snapshot = await openVault(vaultPasswordFor(mode === 'biometric', password), vaultFileFor(mode))
  const stored = await readPasswordFromVault(snapshot)
  const next = await vault.getStoreRecord(snapshot, VAULT_CLIENT, NEXT_RECORD)
  return { snapshot, record: { password: stored, next: next && next.length > 0 ? decodePassword(next) : null } }
}

export async function readVault(mode: AuthMode, password?: string): Promise<VaultRecord> {
  return (await openVaultRecord(mode, password)).record
}

/** Saves an opened vault naming the next password as well; it opens with its own as before. */
export async function nameNextPassword(opened: OpenedVault, next: string): Promise<void> {
  await vault.saveStoreRecord(opened.snapshot, VAULT_CLIENT, NEXT_RECORD, encodePassword(next))
  await vault.save(opened.snapshot)
}

/** A vault file made anew with the record, in memory: `vault.save` of the answered snapshot
 *  writes it as a whole (the password vault opens with the record's password from then on), and
 *  nothing of what the file held before is kept. The save swaps the new file in, so the file on
 *  disk is always the old one or the new one. Opening the same file again drops it unsaved. */
export async function prepareVault(mode: AuthMode, record: VaultRecord): Promise<number> {
  const password = encodePassword(record.password)
  const next = record.next === null ? null : encodePassword(record.next)
  const dir = await appDataDir()
  const snapshot = await vault.initialize(`${dir}/${vaultFileFor(mode)}`, vaultPasswordFor(mode === 'biometric', record.password), {
    replace: true,
  })
  await vault.createClient(snapshot, VAULT_CLIENT)
  await vault.saveStoreRecord(snapshot, VAULT_CLIENT, PASSWORD_RECORD, password)
  if (next) await vault.saveStoreRecord(snapshot, VAULT_CLIENT, NEXT_RECORD, next)
  return snapshot
}

/** Writes a vault file anew with the record (see `prepareVault`). */
export async function saveVault(mode: AuthMode, record: VaultRecord): Promise<void> {
  await vault.save(await prepareVault(mode, record))
}

/** Stores the password in the vault file as it is: a password vault that exists opens only
 *  with its own password, so set-up never writes over another password's vault. */
export async function writeVault(mode: AuthMode, password: string): Promise<void> {
  const snapshot = await openVault(vaultPasswordFor(mode === 'biometric', password), vaultFileFor(mode))
  await storePasswordInVault(snapshot, VAULT_CLIENT, password)
}

export async function readBiometricPassword(): Promise<string> {
  return readPasswordFromVault(await openVault(biometricVaultPassword, BIOMETRIC_VAULT))
}

/** The password check: opening the password vault with it and reading its record. */
export async function passwordOpensVault(password: string): Promise<boolean> {
  try {
    const snapshot = await openVault(password, PASSWORD_VAULT)
    await readPasswordFromVault(snapshot)
    return true
  } catch {
    return false
  }
}

// ---------------------------------------------------------------- settings file

export interface AuthSettings {
  modes: AuthMode[]
  initialized: boolean
}

function isAuthMode(v: unknown): v is AuthMode {
  return v === 'biometric' || v === 'password'
}

/** The unlock methods and the set-up flag as the settings file keeps them; a file from before
 *  several methods existed names one method, and no file means biometrics. */
export async function readAuthSettings(): Promise<AuthSettings> {
  const rid = await store.load(SETTINGS_FILE)
  // Three independent reads: at once, since the route guard waits for them on every screen.
  const [modes, single, initialized] = await Promise.all([
    store.get<unknown>(rid, 'enabled_auth_modes'),
    store.get<unknown>(rid, 'vault_auth_mode'),
    store.get<unknown>(rid, 'vault_initialized'),
  ])
  const next: AuthMode[] =
    Array.isArray(modes) && modes.length > 0 ? modes.filter(isAuthMode) : isAuthMode(single) ? [single] : ['biometric']
  return { modes: next, initialized: initialized === true }
}

export async function writeAuthSettings(modes: AuthMode[]): Promise<void> {
  const rid = await store.load(SETTINGS_FILE)
  await store.set(rid, 'enabled_auth_modes', modes)
  await store.set(rid, 'vault_initialized', true)
  await store.set(rid, 'vault_auth_mode', modes[0])
}
