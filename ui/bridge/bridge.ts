// The one way from the page to the core: commands by name, and the platform bridges.
// Two transports answer the same calls: the window's message handler in the application, and
// HTTP when the page is served by the dev host. Callers never see which one runs; a failure
// always rejects with a BridgeError whose message is the core's error text, unchanged.

import { bytesToBase64 } from './base64'
import { CALL_EVENT, answerEvent, frameCall } from './bridgeProtocol'

export type CallArgs = Record<string, unknown>
type Answer = { ok: unknown } | { err: string }
export type Transport = (cmd: string, args: CallArgs) => Promise<Answer>

// In the window the message handler is out of the page's reach: a script of the shell, in a
// world of its own and only on the application's page (ui/shell), takes each call as an event
// on this window and answers it with another (./bridgeProtocol); the answer is a JSON text.
export function windowTransport(target: Window): Transport {
  let next = 1
  return (cmd, args) =>
    new Promise<Answer>((resolve) => {
      const id = next++
      target.addEventListener(
        answerEvent(id),
        (event) => resolve(JSON.parse(String((event as CustomEvent<unknown>).detail)) as Answer),
        { once: true },
      )
      target.dispatchEvent(new CustomEvent(CALL_EVENT, { detail: frameCall(id, JSON.stringify({ cmd, args })) }))
    })
}

// A page that is going away has its requests cancelled, and a cancelled call would reach the
// page's error paths while it still runs (a guard that could not ask whether the vault is
// unlocked signs out, and the next page finds nobody signed in). In the window such a call
// simply never answers; over HTTP it then never answers either.
let leaving = false
if (typeof window !== 'undefined') {
  window.addEventListener('pagehide', () => (leaving = true))
  window.addEventListener('pageshow', () => (leaving = false))
}

export function httpTransport(baseUrl: string, token: string): Transport {
  return async (cmd, args) => {
    try {
      const response = await fetch(`${baseUrl}/__bridge`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Velmora-Token': token },
        body: JSON.stringify({ cmd, args }),
      })
      if (!response.ok) return { err: `bridge call failed: HTTP ${response.status}` }
      return (await response.json()) as Answer
    } catch (e) {
      if (leaving) return new Promise<Answer>(() => {})
      throw e
    }
  }
}

function detectTransport(): Transport | null {
  const w = globalThis as unknown as { window?: Window; document?: Document; location?: Location }
  if (w.window && w.location?.protocol === 'velmora:') return windowTransport(w.window)
  const token = w.document?.querySelector<HTMLMetaElement>('meta[name="velmora-devhost-token"]')?.content
  if (token && w.location) return httpTransport(w.location.origin, token)
  return null
}

/** A failed call: the message is the error text the core (or the transport) answered. */
export class BridgeError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'BridgeError'
  }
}

/** The text of a failure, for a screen or a result: a bridge error's own text, the message of
 *  any other error, and a thrown text as it is. */
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

let transport: Transport | null = null

// Tests and the dev host's Node clients set their transport explicitly.
export function setTransport(t: Transport | null): void {
  transport = t
}

async function call<T>(cmd: string, args: CallArgs = {}): Promise<T> {
  transport ??= detectTransport()
  if (!transport) throw new BridgeError('No connection to the application core')
  const answer = await transport(cmd, args)
  if ('err' in answer) throw new BridgeError(answer.err)
  return answer.ok as T
}

// Commands after which the core holds another data key, or none.
const KEY_COMMANDS = new Set(['lock_vault', 'derive_and_set_encryption_key', 'set_encryption_key'])
const keyListeners = new Set<() => void>()

/** Runs `listener` whenever the data key may have changed (before and after each command that
 *  installs or wipes it), so that nothing decrypted under one key outlives it. */
export function onDataKeyChange(listener: () => void): () => void {
  keyListeners.add(listener)
  return () => keyListeners.delete(listener)
}

function keyChanged(): void {
  for (const listener of keyListeners) listener()
}

/** A command of the core's table, by name, with camelCase argument keys. */
export async function invoke<T = unknown>(cmd: string, args: CallArgs = {}): Promise<T> {
  if (!KEY_COMMANDS.has(cmd)) return call<T>(cmd, args)
  keyChanged()
  try {
    return await call<T>(cmd, args)
  } finally {
    keyChanged()
  }
}

function bridge<T>(name: string, args: CallArgs = {}): Promise<T> {
  return call<T>(`bridge:${name}`, args)
}

export type SqlValue = string | number | boolean | null | undefined
export interface ExecuteResult {
  rowsAffected: number
  lastInsertId: number
}
export interface SqlStatement {
  query: string
  values?: SqlValue[]
}
export type BatchResult = ExecuteResult | Record<string, unknown>[]
export interface HeldBatch {
  results: BatchResult[]
  hold: number
}
export interface CommitResult {
  committed: true
  error: string | null
}

// Each query is one statement (trailing blanks, semicolons and comments aside); values bind to
// its "?" placeholders in order and must match their count. Whole numbers bind as integers,
// booleans as 0/1, null and undefined as NULL. Database errors arrive as SQLite's own texts.
export const sql = {
  /** Opens the application's database ("sqlite:invoice.db", the only one it opens); answers the
   *  handle to pass to the others. */
  load: (url: string) => bridge<string>('sql.load', { db: url }),
  select: <T = Record<string, unknown>>(db: string, query: string, values: SqlValue[] = []) =>
    bridge<T[]>('sql.select', { db, query, values }),
  execute: (db: string, query: string, values: SqlValue[] = []) =>
    bridge<ExecuteResult>('sql.execute', { db, query, values }),
  /** Runs the statements as one transaction: all of them or none. A statement that returns rows
   *  (SELECT, WITH … SELECT, … RETURNING) answers them, the others their execute result.
   *  Transaction statements and the writable schema are refused here as in execute. */
  batch: (db: string, statements: SqlStatement[]) => bridge<BatchResult[]>('sql.batch', { db, statements }),
  /** As `batch`, but the transaction stays open: nothing of it is seen elsewhere until `commit`
   *  with the answered `hold` ends it (the core gives it up after a while without one). */
  batchHeld: (db: string, statements: SqlStatement[]) =>
    bridge<HeldBatch>('sql.batch', { db, statements, hold: true }),
  /** Runs `statements` in the held transaction and commits it. When they fail, the held
   *  statements still commit and `error` names their failure. */
  commit: (db: string, hold: number, statements: SqlStatement[]) =>
    bridge<CommitResult>('sql.commit', { db, hold, statements }),
  /** Closes one database, or every open one without a handle; a later load opens it again. */
  close: (db?: string) => bridge<boolean>('sql.close', { db }),
}

/** The settings file of the data folder: the unlock methods, and the colour the shell paints the
 *  window's first frames in. */
export const SETTINGS_FILE = 'settings.json'

export const store = {
  /** Opens a settings file of the data folder by plain file name; answers its handle. */
  load: (file: string) => bridge<number>('store.load', { path: file }),
  get: <T = unknown>(rid: number, key: string) => bridge<T | null>('store.get', { rid, key }),
  /** Sets and saves at once. */
  set: (rid: number, key: string, value: unknown) => bridge<null>('store.set', { rid, key, value }),
  save: (rid: number) => bridge<null>('store.save', { rid }),
}

export const vault = {
  /** Opens a snapshot file (a vault file of the data folder) with its password; a missing file
   *  opens empty and is written only by save. Answers the snapshot handle. With `replace` the
   *  snapshot starts empty under the given password and save swaps it in over the old file. */
  initialize: (snapshotPath: string, password: string, options: { replace?: boolean } = {}) =>
    bridge<number>('vault.initialize', options.replace ? { snapshotPath, password, replace: true } : { snapshotPath, password }),
  createClient: (snapshot: number, client: string) => bridge<null>('vault.create_client', { snapshot, client }),
  loadClient: (snapshot: number, client: string) => bridge<null>('vault.load_client', { snapshot, client }),
  /** The record's bytes, or null when it is missing. */
  getStoreRecord: (snapshot: number, client: string, key: string) =>
    bridge<number[] | null>('vault.get_store_record', { snapshot, client, key }),
  saveStoreRecord: (snapshot: number, client: string, key: string, value: number[]) =>
    bridge<null>('vault.save_store_record', { snapshot, client, key, value }),
  save: (snapshot: number) => bridge<null>('vault.save', { snapshot }),
}

export interface BiometricStatus {
  isAvailable: boolean
  biometryType: number
  error?: string
}
export interface BiometricOptions {
  allowDeviceCredential?: boolean
  cancelTitle?: string
  fallbackTitle?: string
}
export const biometric = {
  status: () => bridge<BiometricStatus>('biometric.status'),
  /** Resolves when the user confirmed; rejects with the reason otherwise. */
  authenticate: (reason: string, options: BiometricOptions = {}) =>
    bridge<null>('biometric.authenticate', { reason, ...options }),
}

export const paths = {
  appDataDir: () => bridge<string>('path.app_data_dir'),
}

export interface SaveDialogOptions {
  defaultPath?: string
  title?: string
  filters?: { name: string; extensions: string[] }[]
}
export const dialog = {
  /** The chosen path, or null when the user cancelled. */
  save: (options: SaveDialogOptions) => bridge<string | null>('dialog.save', { ...options }),
}

export const files = {
  writeFile: (path: string, bytes: Uint8Array) => bridge<null>('fs.write_file', { path, data: bytesToBase64(bytes) }),
}

export const appInfo = {
  getVersion: () => bridge<string>('app.version'),
}

export const appWindow = {
  setBackgroundColor: (color: string) => bridge<null>('window.set_background_color', { color }),
  startDragging: () => bridge<null>('window.start_dragging'),
  toggleMaximize: () => bridge<null>('window.toggle_maximize'),
}
