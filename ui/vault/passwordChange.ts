// A change of the data key's password as one step that survives the process ending anywhere in
// it, and what an unlock does to finish or undo such a step that an ended process left behind.
//
// Whatever opens the password vault is the current password. A change first writes its intent:
// both vaults, still under the current password, also name the next one. Then the protected data
// moves to the next password's key (the customers in one transaction, then the sync
// configuration file). Then the password vault is written anew under the next password alone:
// that save, one file renamed over another, is the moment the password changes. Last, the
// biometric vault drops the old password, and the user is told "Password changed successfully".
//
// Where the process ended decides what the next unlock finds and does:
// - before the intent: nothing changed.
// - after the intent, the data moved or not, even once the customers' transaction (or also the
//   sync configuration) had committed: the password vault opens with the old password only and
//   names the next one, so the change did not happen. The user was not told otherwise. The unlock
//   moves whatever had moved back to the old key and writes both vaults with the old password
//   alone.
// - after the password vault's save: only the new password opens it, so the change happened.
//   What the biometric vault still names of the old password is dropped, and anything still
//   under the old key moves on. The notice follows this save with only the biometric vault's
//   rewrite between them: no order of writes can make the save and the notice on the screen one
//   moment, and a process that ends in between leaves the password the user has just typed twice.
// A biometric unlock reads its own vault: while that names a next password, the password vault
// tells which of the two is current. A failed write undoes the change at once, as far as it can;
// what it cannot undo the next unlock does.
import { invoke, vault } from '@/bridge/bridge'
import { movingProtectedFields } from '@/data/protectedFields'
import { nameNextPassword, prepareVault, readVault, saveVault, type OpenedVault, type VaultRecord } from './authFiles'
import { carryProtectedData, type CarryProgress, type KeyInstall } from './carryOver'

export type Progress = (p: CarryProgress) => void

export const derive =
  (password: string): KeyInstall =>
  () =>
    invoke('derive_and_set_encryption_key', { password })

/** Changes the password from `current` to `next`: both vaults (the biometric one when
 *  `biometric`), the data key and every protected value. `opened` is the password vault as the
 *  check of `current` opened it. The key of `current` is installed. On failure the current
 *  password stays the one, its key installed, and the error is raised. */
export async function changeVaultPassword(
  opened: OpenedVault,
  current: string,
  next: string,
  biometric: boolean,
  progress: Progress,
): Promise<void> {
  let biometricDone: number | null = null
  await movingProtectedFields(async () => {
    const begun = { biometric: false, password: false, moved: false }
    try {
      // The biometric vault first: a biometric unlock learns of the change from its own file.
      begun.biometric = biometric
      if (biometric) await saveVault('biometric', { password: current, next })
      begun.password = true
      await nameNextPassword(opened, next)
      // The vaults as they end are made while the data moves (hashing a vault's password takes
      // a while); only their saves are left for after.
      const ending = Promise.all([
        prepareVault('password', { password: next, next: null }),
        biometric ? prepareVault('biometric', { password: next, next: null }) : null,
      ])
      ending.catch(() => {})
      begun.moved = true
      await carryProtectedData(null, derive(next), progress)
      const [password, biometricSnapshot] = await ending
      await vault.save(password)
      biometricDone = biometricSnapshot
    } catch (e) {
      await undoChange(current, next, begun, progress)
      throw e
    }
  })
  if (biometricDone !== null) {
    // Should this fail, the biometric vault still names the new password, which opens the
    // password vault; the next unlock writes it anew.
    try {
      await vault.save(biometricDone)
    } catch (e) {
      console.error('Failed to drop the previous password from the biometric vault:', e)
    }
  }
}

async function undoChange(
  current: string,
  next: string,
  begun: { biometric: boolean; password: boolean; moved: boolean },
  progress: Progress,
): Promise<void> {
  try {
    if (begun.moved) await carryProtectedData(derive(next), derive(current), progress)
    if (begun.biometric) await saveVault('biometric', { password: current, next: null })
    if (begun.password) await saveVault('password', { password: current, next: null })
  } catch (e) {
    // The password vault still names the next password: the next unlock undoes the rest.
    console.error('Failed to undo the password change; the next unlock finishes undoing it:', e)
    await derive(current)().catch((again) => console.error('Failed to install the key of the current password:', again))
  }
}

/** Adds a password to a vault that only biometrics opened so far: the biometric vault's password
 *  `current` gives way to `next`, which the new password vault holds. `saveModes` records the new
 *  unlock method; it runs once the password vault exists, before the biometric vault drops
 *  `current`, so that an unlock that finds `current` still named also finds the method. */
export async function addVaultPassword(current: string, next: string, saveModes: () => Promise<void>, progress: Progress): Promise<void> {
  const hadPasswordVault = await invoke<boolean>('vault_file_exists', { filename: 'vault-password.hold' })
  await movingProtectedFields(async () => {
    const begun = { biometric: false, password: false, moved: false }
    try {
      begun.biometric = true
      await saveVault('biometric', { password: current, next })
      begun.moved = true
      await carryProtectedData(null, derive(next), progress)
      begun.password = true
      await saveVault('password', { password: next, next: null })
    } catch (e) {
      await undoChange(current, next, { ...begun, password: false }, progress)
      if (begun.password && !hadPasswordVault) {
        await invoke('delete_vault_file', { filename: 'vault-password.hold' }).catch((again) =>
          console.error('Failed to remove the password vault of the failed change:', again),
        )
      }
      throw e
    }
  })
  await saveModes()
  try {
    await saveVault('biometric', { password: next, next: null })
  } catch (e) {
    console.error('Failed to drop the previous password from the biometric vault:', e)
  }
}

/** Finishes or undoes what an ended change left, once `current` is known to be the password:
 *  every value still under one of `others` moves to its key, and the vaults named are written
 *  with `current` alone. Leaves the key of `current` installed. */
export async function settleChange(
  current: string,
  others: readonly string[],
  rewrite: { biometric: boolean; password: boolean },
  progress: Progress,
): Promise<void> {
  await movingProtectedFields(async () => {
    for (const other of others) await carryProtectedData(derive(other), derive(current), progress)
    if (rewrite.biometric) await saveVault('biometric', { password: current, next: null })
    if (rewrite.password) await saveVault('password', { password: current, next: null })
  })
  await derive(current)()
}

/** What a password unlock found: the password vault's record (it opened with `typed`) and the
 *  biometric vault's, when there is one. Answers what settling needs, or null when nothing
 *  was left. */
export function afterPasswordOpened(typed: string, password: VaultRecord, biometric: VaultRecord | null) {
  const others = new Set<string>()
  if (password.next !== null) others.add(password.next)
  if (biometric) {
    others.add(biometric.password)
    if (biometric.next !== null) others.add(biometric.next)
  }
  others.delete(typed)
  const rewrite = {
    biometric: biometric !== null && (biometric.next !== null || biometric.password !== typed),
    password: password.next !== null,
  }
  if (others.size === 0 && !rewrite.biometric && !rewrite.password) return null
  return { others: [...others], rewrite }
}

/** A biometric unlock whose vault names a next password: the password vault opens with the
 *  current one of the two. When it opens with neither (there is none yet: a password being added
 *  to a biometric-only vault), the biometric vault's own password stays. */
export async function currentAfterBiometric(biometric: VaultRecord): Promise<{
  current: string
  others: string[]
  rewrite: { biometric: boolean; password: boolean }
  passwordVaultOpens: boolean
}> {
  const candidates = [biometric.next!, biometric.password]
  for (const candidate of candidates) {
    let record: VaultRecord
    try {
      record = await readVault('password', candidate)
    } catch {
      continue
    }
    const others = new Set([...candidates, ...(record.next !== null ? [record.next] : [])])
    others.delete(candidate)
    return { current: candidate, others: [...others], rewrite: { biometric: true, password: record.next !== null }, passwordVaultOpens: true }
  }
  return { current: biometric.password, others: [biometric.next!], rewrite: { biometric: true, password: false }, passwordVaultOpens: false }
}
