// Shared set-up of the data layer's tests on the real core: a dev host on a fresh data
// folder, an unlocked field cipher, and direct looks at the tables and the outbox.
import { afterAll, beforeAll, beforeEach, vi } from 'vitest'
import { sql, type SqlValue } from '@/bridge/bridge'
import { startDevHost, type DevHost } from '@/test/devhost'
import { DATABASE_URL, outboxWritten, resetDataLayer } from './db'

export type Row = Record<string, unknown>
export interface OutboxEntry {
  entity_type: string
  entity_uuid: string
  operation: string
  payload: string
}

export function useCore(): { host: () => DevHost } {
  let host: DevHost
  beforeAll(async () => {
    host = await startDevHost()
    await host.call('derive_and_set_encryption_key', { password: 'x' })
  })
  afterAll(async () => {
    await host?.stop()
  })
  beforeEach(async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {})
    await exec('DELETE FROM sync_outbox')
    return () => vi.restoreAllMocks()
  })
  return { host: () => host }
}

// Direct looks come after the outbox rows of the writes before them are in.
export async function rows(query: string, values: SqlValue[] = []): Promise<Row[]> {
  await outboxWritten()
  return sql.select(await sql.load(DATABASE_URL), query, values)
}

export async function exec(query: string, values: SqlValue[] = []) {
  await outboxWritten()
  return sql.execute(await sql.load(DATABASE_URL), query, values)
}

export async function row(table: string, id: unknown): Promise<Row> {
  return (await rows(`SELECT * FROM ${table} WHERE id = ?`, [id as number]))[0]
}

export async function outbox(): Promise<OutboxEntry[]> {
  return (await rows('SELECT entity_type, entity_uuid, operation, payload FROM sync_outbox ORDER BY created_at, id')) as unknown as OutboxEntry[]
}

/** The outbox as (table, operation, payload) triples, the form the sync engine relies on. */
export async function outboxTriples(): Promise<[string, string, string][]> {
  return (await outbox()).map((o) => [o.entity_type, o.operation, o.payload])
}

export const upsert = (table: string, r: Row, op = 'upsert'): [string, string, string] => [table, op, JSON.stringify(r)]
export const itemUpsert = (table: string, r: Row, parentKey: string, parentUuid: unknown): [string, string, string] => [
  table,
  'upsert',
  JSON.stringify({ ...r, [parentKey]: parentUuid }),
]
export const del = (table: string, id: unknown, uuid: unknown): [string, string, string] => [table, 'delete', JSON.stringify({ id, uuid })]
export const itemDel = (table: string, uuid: unknown): [string, string, string] => [table, 'delete', JSON.stringify({ uuid })]

/** Every user-visible table's rows, to show that a failed write changed nothing. */
export async function snapshot(): Promise<Record<string, Row[]>> {
  const out: Record<string, Row[]> = {}
  for (const t of ['users', 'customers', 'appointments', 'invoices', 'invoice_items', 'quotes', 'quote_items', 'products', 'company_info', 'sync_outbox']) {
    out[t] = await rows(`SELECT * FROM ${t} ORDER BY id`)
  }
  return out
}

export { resetDataLayer }
