// The data layer's core: the one database handle, time and identifiers, the protected
// customer fields, the unit-of-work helper and the sync outbox writer.
import { format } from 'date-fns/format'
import { BridgeError, invoke, sql, type BatchResult, type ExecuteResult, type SqlStatement, type SqlValue } from '@/bridge/bridge'
import type { EntityTable, SyncOperation } from './types'

export const DATABASE_URL = `sqlite:${__DATABASE_NAME__}`

/** The nine synchronised tables, as the outbox names them; the core reads the same list from
 *  build.settings (ENTITY_TABLES), and a test holds the two together. */
export const ENTITY_TABLES = [
  'users',
  'customers',
  'appointments',
  'invoices',
  'invoice_items',
  'quotes',
  'quote_items',
  'products',
  'company_info',
] as const

/** `customers` columns stored as field ciphertext, in the order they are encrypted. */
export const encryptedCustomerFields = ['name', 'address', 'postal_code', 'city', 'country'] as const

type Row = Record<string, unknown>

// ---------------------------------------------------------------- handle

let handle: Promise<string> | null = null
let outboxEnsured = false

/** The database handle. Overlapping first calls share one load; a failed load is forgotten. */
export function getDatabase(): Promise<string> {
  if (!handle) {
    const loading = sql.load(DATABASE_URL)
    handle = loading
    loading.catch(() => {
      if (handle === loading) handle = null
    })
  }
  return handle
}

const resetListeners = new Set<() => void>()

/** Runs `listener` on every reset, for state kept elsewhere in the layer. */
export function onDataLayerReset(listener: () => void): void {
  resetListeners.add(listener)
}

/** Forgets the handle, the outbox flag and every cache, as a reload of the interface does. */
export function resetDataLayer(): void {
  handle = null
  outboxEnsured = false
  for (const listener of resetListeners) listener()
}

export async function select<T = Row>(query: string, values: SqlValue[] = []): Promise<T[]> {
  return sql.select<T>(await getDatabase(), query, values.map(bindable))
}

export async function execute(query: string, values: SqlValue[] = []): Promise<ExecuteResult> {
  return sql.execute(await getDatabase(), query, values.map(bindable))
}

// ---------------------------------------------------------------- time and identifiers

/** Current UTC time with milliseconds, e.g. 2025-03-14T09:26:53.589Z. One value per write. */
export function nowIso(): string {
  return new Date().toISOString()
}

/** The local calendar day, as document dates are stored ("yyyy-MM-dd"). */
export function localDate(date: Date = new Date()): string {
  return format(date, 'yyyy-MM-dd')
}

export function newUuid(): string {
  const c = globalThis.crypto
  if (typeof c?.randomUUID === 'function') return c.randomUUID()
  const b = c.getRandomValues(new Uint8Array(16))
  b[6] = (b[6] & 0x0f) | 0x40
  b[8] = (b[8] & 0x3f) | 0x80
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('')
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`
}

// ---------------------------------------------------------------- value helpers

export function isEmpty(v: unknown): boolean {
  return v === undefined || v === null || v === ''
}

/** Optional values of inserts: empty becomes NULL. */
export function orNull(v: unknown): SqlValue {
  return isEmpty(v) ? null : (v as SqlValue)
}

/** Values of COALESCE updates: only an absent value keeps the stored one. */
export function asPassed(v: unknown): SqlValue {
  return v === undefined ? null : (v as SqlValue)
}

function bindable(v: SqlValue): SqlValue {
  return v === undefined ? null : v
}

// ---------------------------------------------------------------- protected fields

export async function encryptField<T>(value: T): Promise<T | string> {
  if (isEmpty(value)) return value
  return invoke<string>('encrypt_data', { plaintext: value })
}

export async function decryptField<T>(value: T): Promise<T | string> {
  if (isEmpty(value)) return value
  return invoke<string>('decrypt_data', { ciphertext: value })
}

/** The most ciphertexts one `decrypt_data_batch` call takes; longer lists go in several calls. */
export const DECRYPT_BATCH_LIMIT = __MAX_DECRYPT_BATCH__
/** The most texts one `encrypt_data_batch` call takes: the same limit. */
export const ENCRYPT_BATCH_LIMIT = DECRYPT_BATCH_LIMIT

export type Decrypted = { ok: string } | { err: string }
export type Encrypted = Decrypted

async function inBatches(
  command: string,
  key: string,
  texts: readonly string[],
  limit: number,
  answered?: (count: number) => void,
): Promise<Decrypted[]> {
  const calls: Promise<Decrypted[]>[] = []
  for (let i = 0; i < texts.length; i += limit) {
    const call = invoke<Decrypted[]>(command, { [key]: texts.slice(i, i + limit) })
    calls.push(answered ? call.then((a) => (answered(a.length), a)) : call)
  }
  // All sent at once: the core works on them side by side on its pool while the page reads the
  // answers that are in.
  return (await Promise.all(calls)).flat()
}

/** Decrypts many fields in few calls. Each answer stands on its own: an unreadable field gives
 *  its error (naming its index within its call) and never hides the others. `answered` hears
 *  how many answers each call brought. */
export function decryptMany(ciphertexts: readonly string[], answered?: (count: number) => void): Promise<Decrypted[]> {
  return inBatches('decrypt_data_batch', 'ciphertexts', ciphertexts, DECRYPT_BATCH_LIMIT, answered)
}

/** Encrypts many texts under the installed key in few calls, answered as `decryptMany` is. */
export function encryptMany(plaintexts: readonly string[], answered?: (count: number) => void): Promise<Encrypted[]> {
  return inBatches('encrypt_data_batch', 'plaintexts', plaintexts, ENCRYPT_BATCH_LIMIT, answered)
}

/** A copy with every listed non-empty field encrypted, one field after the other. A number
 *  or flag in a protected field is encrypted as its text: the columns are TEXT anyway, and
 *  leaving it out would store it in the clear. */
export async function encryptFields<T extends object>(record: T, fields: readonly string[]): Promise<T> {
  const out: Row = { ...(record as Row) }
  for (const f of fields) {
    const v = out[f]
    if (typeof v === 'number' || typeof v === 'bigint' || typeof v === 'boolean') out[f] = await encryptField(String(v))
    else if (typeof v === 'string' && v !== '') out[f] = await encryptField(v)
  }
  return out as T
}

export async function decryptFields<T extends object>(record: T, fields: readonly string[]): Promise<T> {
  const out: Row = { ...(record as Row) }
  for (const f of fields) {
    const v = out[f]
    if (typeof v === 'string' && v !== '') out[f] = await decryptField(v)
  }
  return out as T
}

// ---------------------------------------------------------------- payloads

function checkTable(table: string): asserts table is EntityTable {
  if (!(ENTITY_TABLES as readonly string[]).includes(table)) throw `Unknown entity table: ${table}`
}

/** The row exactly as SELECT * answered it: keys in stored column order, shortest numbers. */
export function rowPayload(row: Row): string {
  return JSON.stringify(row)
}

export function itemPayload(table: string, row: Row, parentUuid: string | null): string {
  if (table === 'invoice_items') return JSON.stringify({ ...row, _invoice_uuid: parentUuid })
  if (table === 'quote_items') return JSON.stringify({ ...row, _quote_uuid: parentUuid })
  return JSON.stringify(row)
}

export function deletePayload(id: unknown, uuid: string): string {
  return JSON.stringify({ id, uuid })
}

export function itemDeletePayload(uuid: string): string {
  return JSON.stringify({ uuid })
}

/** A uuid worth queueing: a non-empty text. */
export function uuidOf(row: Row | undefined | null): string | null {
  const u = row?.uuid
  return typeof u === 'string' && u !== '' ? u : null
}

export async function getEntityUuid(table: EntityTable, id: number): Promise<string | null> {
  checkTable(table)
  const rows = await select(`SELECT uuid FROM ${table} WHERE id = ?`, [id])
  return uuidOf(rows[0])
}

export async function getRowJson(table: EntityTable, id: number): Promise<string | null> {
  checkTable(table)
  const rows = await select(`SELECT * FROM ${table} WHERE id = ?`, [id])
  return rows.length ? rowPayload(rows[0]) : null
}

export async function getItemRowJson(table: EntityTable, id: number, parentUuid: string | null): Promise<string | null> {
  checkTable(table)
  const rows = await select(`SELECT * FROM ${table} WHERE id = ?`, [id])
  return rows.length ? itemPayload(table, rows[0], parentUuid) : null
}

// ---------------------------------------------------------------- outbox

const OUTBOX_TABLE = [
  'CREATE TABLE IF NOT EXISTS sync_outbox (',
  '    id INTEGER PRIMARY KEY AUTOINCREMENT,',
  '    message_id TEXT UNIQUE NOT NULL,',
  '    entity_uuid TEXT NOT NULL,',
  '    entity_type TEXT NOT NULL,',
  '    operation TEXT NOT NULL,',
  '    payload TEXT NOT NULL,',
  '    hlc_wall_time INTEGER NOT NULL,',
  '    hlc_logical INTEGER NOT NULL,',
  '    attempts INTEGER NOT NULL DEFAULT 0,',
  '    last_attempt_at TEXT,',
  '    created_at TEXT NOT NULL',
  ')',
].join('\n')

const OUTBOX_INSERT =
  'INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, payload, hlc_wall_time, hlc_logical, created_at)\n' +
  '    VALUES (?, ?, ?, ?, ?, ?, ?, ?)'

export async function ensureSyncOutbox(): Promise<void> {
  if (outboxEnsured) return
  try {
    await execute(OUTBOX_TABLE)
    outboxEnsured = true
    console.log('[DB] sync_outbox table ensured')
  } catch (e) {
    console.error('[DB] Failed to create sync_outbox table:', e)
  }
}

export interface OutboxChange {
  table: EntityTable
  uuid: string
  operation: SyncOperation
  payload: string
}

// Every write's rows go in as one unit, and writes queue one after the other, so the rows
// of one write stay together and in the order the writes committed.
let outboxChain: Promise<void> = Promise.resolve()

function outboxStatements(changes: OutboxChange[]): SqlStatement[] {
  // One time for all rows of a write: the stamp of the change, known before anything else can run.
  const wallTime = Date.now()
  const createdAt = nowIso()
  return changes.map((c) => ({
    query: OUTBOX_INSERT,
    values: [newUuid(), c.uuid, c.table, c.operation, c.payload, wallTime, 0, createdAt],
  }))
}

async function insertOutboxRows(changes: OutboxChange[]): Promise<void> {
  const statements = outboxStatements(changes)
  const db = await getDatabase()
  if (statements.length === 1) await sql.execute(db, statements[0].query, statements[0].values)
  else await sql.batch(db, statements)
}

async function writeOutbox(changes: OutboxChange[]): Promise<void> {
  for (const c of changes) console.log('[DB] queueSyncChange called for', c.table, c.uuid, c.operation)
  await ensureSyncOutbox()
  try {
    await insertOutboxRows(changes)
  } catch (first) {
    console.error('[DB] Failed to queue sync change:', first)
    // The table may have gone away after it was ensured: make it again and retry once,
    // so the change still reaches the other devices.
    outboxEnsured = false
    await ensureSyncOutbox()
    try {
      await insertOutboxRows(changes)
    } catch (again) {
      console.error('[DB] Failed to queue sync change:', again)
      return
    }
  }
  console.log('[DB] Sync change queued:', changes.length)
}

/** Appends outbox rows in the given order. Never fails: the write they describe stands. */
export function queueSyncChanges(changes: OutboxChange[]): Promise<void> {
  if (changes.length === 0) return outboxChain
  const run = outboxChain.then(() => writeOutbox(changes)).catch((e) => console.error('[DB] Failed to queue sync change:', e))
  outboxChain = run
  return run
}

/** Settles once every outbox row queued so far has been written (or its failure logged). */
export function outboxWritten(): Promise<void> {
  return outboxChain
}

export function queueSyncChange(entityType: EntityTable, entityUuid: string, operation: SyncOperation, payload: string): Promise<void> {
  return queueSyncChanges([{ table: entityType, uuid: entityUuid, operation, payload }])
}

// ---------------------------------------------------------------- unit of work

export type Statement = SqlStatement

/** Runs a record function's statements as one transaction: all of them or none. */
export async function runInTransaction(statements: Statement[]): Promise<BatchResult[]> {
  const db = await getDatabase()
  return sql.batch(
    db,
    statements.map((s) => ({ query: s.query, values: (s.values ?? []).map(bindable) })),
  )
}

export function rowsAt(results: BatchResult[], index: number): Row[] {
  const r = results[index]
  return Array.isArray(r) ? r : []
}

export function executedAt(results: BatchResult[], index: number): ExecuteResult {
  const r = results[index]
  if (Array.isArray(r) || r === undefined) return { rowsAffected: 0, lastInsertId: 0 }
  return r as ExecuteResult
}

/** One write: its statements and the outbox rows that their results describe, in one
 *  transaction, so that no sync pass and no crash comes between the change and its rows. It
 *  answers once that transaction has committed. Outbox rows that fail there (their table gone)
 *  are queued again after the commit on the outbox's own chain; the write stands either way. */
export async function write<T>(
  statements: Statement[],
  after: (results: BatchResult[]) => { changes: OutboxChange[]; answer: T },
): Promise<T> {
  await ensureSyncOutbox()
  const db = await getDatabase()
  const held = await sql.batchHeld(
    db,
    statements.map((s) => ({ query: s.query, values: (s.values ?? []).map(bindable) })),
  )
  let outcome: { changes: OutboxChange[]; answer: T }
  try {
    outcome = after(held.results)
  } catch (refusal) {
    // What the statements did stands, as it did when they committed on their own; a refused
    // write describes no change.
    await sql.commit(db, held.hold, []).catch(() => undefined)
    throw refusal
  }
  const { changes, answer } = outcome
  for (const c of changes) console.log('[DB] queueSyncChange called for', c.table, c.uuid, c.operation)
  const committed = await sql.commit(db, held.hold, outboxStatements(changes))
  if (committed.error !== null) {
    console.error('[DB] Failed to queue sync change:', new BridgeError(committed.error))
    outboxEnsured = false
    void queueSyncChanges(changes)
  } else if (changes.length > 0) {
    console.log('[DB] Sync change queued:', changes.length)
  }
  return answer
}

/** The outbox upsert of a row read back inside the write, when it has a uuid. */
export function upsertOf(table: EntityTable, row: Row | undefined, operation: SyncOperation = 'upsert'): OutboxChange[] {
  const uuid = uuidOf(row)
  return row && uuid ? [{ table, uuid, operation, payload: rowPayload(row) }] : []
}

export function itemUpsertsOf(table: 'invoice_items' | 'quote_items', rows: Row[], parentUuid: string | null): OutboxChange[] {
  if (!parentUuid) return []
  const out: OutboxChange[] = []
  for (const row of rows) {
    const uuid = uuidOf(row)
    if (uuid) out.push({ table, uuid, operation: 'upsert', payload: itemPayload(table, row, parentUuid) })
  }
  return out
}

export function itemDeletesOf(table: 'invoice_items' | 'quote_items', rows: Row[]): OutboxChange[] {
  const out: OutboxChange[] = []
  for (const row of rows) {
    const uuid = uuidOf(row)
    if (uuid) out.push({ table, uuid, operation: 'delete', payload: itemDeletePayload(uuid) })
  }
  return out
}

export function deleteOf(table: EntityTable, row: Row | undefined): OutboxChange[] {
  const uuid = uuidOf(row)
  return row && uuid ? [{ table, uuid, operation: 'delete', payload: deletePayload(row.id, uuid) }] : []
}

/** Code-point order of texts, as SQLite's default collation compares them. Compares UTF-16
 *  units without making strings or iterators (a sort of thousands of names would otherwise
 *  leave millions of them behind): only at the first difference does a surrogate, which stands
 *  for a code point above U+FFFF, have to rank above the units from U+E000 up. */
export function compareCodePoints(a: string, b: string): number {
  const n = Math.min(a.length, b.length)
  for (let i = 0; i < n; i++) {
    const x = a.charCodeAt(i)
    const y = b.charCodeAt(i)
    if (x !== y) return codePointRank(x) - codePointRank(y)
  }
  return a.length - b.length
}

function codePointRank(unit: number): number {
  if (unit >= 0xd800 && unit <= 0xdfff) return unit + 0x2000
  if (unit >= 0xe000) return unit - 0x800
  return unit
}
