// A save of an invoice against a lock that the device's own sync pass takes in from another
// device while the save is under way: two devices of the real core against one nats-server.
import { afterAll, beforeAll, expect, it, vi } from 'vitest'
import { httpTransport, setTransport, type CallArgs } from '@/bridge/bridge'
import * as data from '@/data'
import { startDevHost, type DevHost } from '@/test/devhost'
import { startNatsServer, type NatsServer } from '@/test/natsServer'
import { outbox, rows } from './fixture.core'

const DB = 'sqlite:invoice.db'
type Row = Record<string, unknown>

let nats: NatsServer
let a: DevHost
let b: DevHost
// Runs once, just before the next write of the data layer on device a goes to its core.
let beforeNextWrite: (() => Promise<void>) | null = null

beforeAll(async () => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
  nats = await startNatsServer()
  a = await startDevHost({ install: false })
  b = await startDevHost({ install: false })
  const toA = httpTransport(a.url, a.token)
  setTransport(async (cmd, args) => {
    if (cmd === 'bridge:sql.batch' && beforeNextWrite) {
      const step = beforeNextWrite
      beforeNextWrite = null
      await step()
    }
    return toA(cmd, args)
  })
  for (const d of [a, b]) await d.call('derive_and_set_encryption_key', { password: 'x' })
  const pairing = await a.call<{ pairing_code: string }>('sync_setup_primary', {
    serverUrl: nats.url,
    auth: { type: 'token', token: 'unused' },
  })
  await a.call('sync_connect')
  await b.call('sync_join_with_code', { pairingCode: pairing.pairing_code })
  await b.call('sync_connect')
})

afterAll(async () => {
  setTransport(null)
  await a?.stop()
  await b?.stop()
  await nats?.stop()
  vi.restoreAllMocks()
})

const select = (d: DevHost, query: string, values: unknown[] = []) => d.call<Row[]>('bridge:sql.select', { db: DB, query, values } as CallArgs)

/** Passes on both devices until a round moves nothing. */
async function settle(): Promise<void> {
  for (let round = 0; round < 20; round++) {
    let moved = false
    for (const d of [a, b]) {
      const r = await d.call<{ sent: number; received: number }>('sync_now')
      const pending = (await select(d, 'SELECT COUNT(*) AS n FROM sync_outbox'))[0].n as number
      moved ||= r.sent > 0 || r.received > 0 || pending > 0
    }
    if (!moved) return
  }
  throw new Error('the devices never came to rest')
}

/** The invoice and its items as both devices must end with them, without local ids and times. */
async function document(d: DevHost, uuid: string): Promise<Row> {
  const [invoice] = await select(d, 'SELECT * FROM invoices WHERE uuid = ?', [uuid])
  const items = await select(d, 'SELECT * FROM invoice_items WHERE invoice_id = ? ORDER BY position', [invoice.id])
  const { id: _id, updated_at: _at, customer_id: _c, user_id: _u, ...fields } = invoice
  return { ...fields, items: items.map(({ id: _i, invoice_id: _p, ...item }) => item) }
}

it('a save that a lock taken in by its own pass overtakes is refused, and the sent document holds on both devices', async () => {
  const user = await data.createUser('Owner')
  const customer = await data.createCustomer({ name: 'Ada', created_by: user })
  const id = await data.createInvoice(
    { invoice_number: 'INV-2025-0001', user_id: user, customer_id: customer, customer_name: 'Ada', invoice_date: '2025-03-01', total_amount: 119, status: 'draft' },
    [{ position: 1, description: 'Design', quantity: 1, unit_price: 119, total: 119 }],
  )
  const uuid = (await rows('SELECT uuid FROM invoices WHERE id = ?', [id]))[0].uuid as string
  await settle()

  // Device b sends the invoice: locked with its PDF, the lock queued as the data layer queues it.
  const lockedAt = new Date().toISOString()
  await b.call('bridge:sql.batch', {
    db: DB,
    statements: [{ query: "UPDATE invoices SET locked_at = ?, pdf_data = 'JVBERi0xLjcK', updated_at = ? WHERE uuid = ?", values: [lockedAt, lockedAt, uuid] }],
  } as CallArgs)
  const [sent] = await select(b, 'SELECT * FROM invoices WHERE uuid = ?', [uuid])
  await b.call('bridge:sql.execute', {
    db: DB,
    query:
      'INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, payload, hlc_wall_time, hlc_logical, created_at) ' +
      "VALUES (?, ?, 'invoices', 'lock', ?, ?, 0, ?)",
    values: [data.newUuid(), uuid, JSON.stringify(sent), Date.now(), lockedAt],
  } as CallArgs)
  expect((await b.call<{ sent: number }>('sync_now')).sent).toBe(1)
  const before = await document(b, uuid)

  // Device a saves another customer and total; its own pass takes the lock in before the write.
  beforeNextWrite = async () => {
    expect((await a.call<{ received: number }>('sync_now')).received).toBeGreaterThan(0)
  }
  await expect(
    data.updateInvoice({
      id,
      customer_name: 'Someone else',
      total_amount: 1.19,
      items: [{ position: 1, description: 'Changed', quantity: 1, unit_price: 1.19, total: 1.19 }],
    }),
  ).rejects.toBe('Cannot update a locked invoice')
  expect(beforeNextWrite).toBeNull()
  expect(await outbox()).toEqual([])
  expect(await document(a, uuid)).toEqual(before)

  await settle()
  expect(await document(a, uuid)).toEqual(before)
  expect(await document(b, uuid)).toEqual(before)
  expect(before).toMatchObject({ customer_name: 'Ada', total_amount: 119, locked_at: lockedAt, pdf_data: 'JVBERi0xLjcK' })
  for (const d of [a, b]) expect(await d.call<{ status: string }>('sync_status')).toMatchObject({ status: 'connected', error: null, warning: null })
})
