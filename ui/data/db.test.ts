import { readFileSync } from 'node:fs'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { BridgeError, setTransport, type CallArgs } from '@/bridge/bridge'
import { recordingTransport } from '@/test/recordingTransport'
import {
  compareCodePoints,
  createInvoice,
  createCustomer,
  ENTITY_TABLES,
  INVOICE_ALREADY_LOCKED,
  lockInvoice,
  encryptFields,
  getDatabase,
  listCustomers,
  nowIso,
  outboxWritten,
  resetDataLayer,
  updateCustomer,
} from '@/data'

type Stmt = { query: string; values: unknown[] }

beforeEach(() => {
  resetDataLayer()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  setTransport(null)
  vi.restoreAllMocks()
})

const plainCore = (extra: Record<string, unknown> = {}) =>
  recordingTransport({
    'bridge:sql.load': 'sqlite:invoice.db',
    'bridge:sql.execute': { rowsAffected: 1, lastInsertId: 1 },
    encrypt_data: ({ plaintext }: CallArgs) => `enc:${plaintext}`,
    decrypt_data: ({ ciphertext }: CallArgs) => String(ciphertext).replace(/^enc:/, ''),
    decrypt_data_batch: ({ ciphertexts }: CallArgs) => (ciphertexts as string[]).map((c) => ({ ok: c.replace(/^enc:/, '') })),
    ...extra,
  })

describe('protected fields', () => {
  it('encrypts each non-empty protected value in list order, numbers as their text', async () => {
    const fake = plainCore()
    const out = await encryptFields(
      { name: 'Ada', address: '', postal_code: 10115, city: undefined, country: 'DE', email: 'a@b.c' },
      ['name', 'address', 'postal_code', 'city', 'country'],
    )
    expect(out).toEqual({ name: 'enc:Ada', address: '', postal_code: 'enc:10115', city: undefined, country: 'enc:DE', email: 'a@b.c' })
    expect(fake.calls.map((c) => c.args.plaintext)).toEqual(['Ada', '10115', 'DE'])
  })

  it('a locked vault stops createCustomer and updateCustomer before any statement', async () => {
    const fake = plainCore({ encrypt_data: () => Promise.reject('Vault is locked') })
    await expect(createCustomer({ name: 'Ada', created_by: 1 })).rejects.toEqual(new BridgeError('Vault is locked'))
    await expect(updateCustomer({ id: 1, city: 'Berlin' })).rejects.toEqual(new BridgeError('Vault is locked'))
    expect(fake.names().filter((n) => n.startsWith('bridge:sql.') && n !== 'bridge:sql.load')).toEqual([])
  })
})

describe('database handle', () => {
  it('shares one load between overlapping first calls and forgets a failed one', async () => {
    let loads = 0
    recordingTransport({
      'bridge:sql.load': () => {
        loads += 1
        if (loads === 1) throw 'unable to open database file'
        return 'sqlite:invoice.db'
      },
    })
    await expect(getDatabase()).rejects.toEqual(new BridgeError('unable to open database file'))
    const [a, b] = await Promise.all([getDatabase(), getDatabase()])
    expect([a, b, loads]).toEqual(['sqlite:invoice.db', 'sqlite:invoice.db', 2])
  })
})

describe('one transaction per write, its outbox rows inside it', () => {
  const invoiceRow = { id: 5, uuid: 'inv-uuid', total_amount: 100 }
  const itemRows = [
    { id: 8, uuid: 'item-a', invoice_id: 5 },
    { id: 9, uuid: 'item-b', invoice_id: 5 },
  ]
  function batchAnswer(args: CallArgs) {
    return (args.statements as Stmt[]).map((s) => {
      if (s.query.startsWith('SELECT * FROM invoices')) return [invoiceRow]
      if (s.query.startsWith('SELECT * FROM invoice_items')) return itemRows
      if (s.query.startsWith('SELECT')) return []
      return { rowsAffected: 1, lastInsertId: 5 }
    })
  }
  const items = [1, 2].map((position) => ({ position, description: `Line ${position}`, quantity: 1, unit_price: 50, total: 50 }))
  const invoice = { invoice_number: 'INV-2025-0001', user_id: 1, customer_name: 'Ada', invoice_date: '2025-03-01', total_amount: 100, status: 'draft' }

  it('holds the write open, commits it with its outbox rows in order, and answers only after that commit', async () => {
    let release = () => {}
    const gate = new Promise<void>((ok) => (release = ok))
    const fake = plainCore({
      'bridge:sql.batch': (args: CallArgs) => ({ results: batchAnswer(args), hold: 42 }),
      'bridge:sql.commit': async () => {
        await gate
        return { committed: true, error: null }
      },
    })
    let answered = false
    const done = createInvoice(invoice, items).then((id) => ((answered = true), id))
    await vi.waitFor(() => expect(fake.names()).toContain('bridge:sql.commit'))
    expect(answered).toBe(false)
    release()
    expect(await done).toBe(5)

    const sqlCalls = fake.calls.filter((c) => c.cmd !== 'bridge:sql.load')
    expect(sqlCalls.map((c) => c.cmd)).toEqual(['bridge:sql.execute', 'bridge:sql.batch', 'bridge:sql.commit'])
    expect(sqlCalls[0].args.query).toMatch(/^CREATE TABLE IF NOT EXISTS sync_outbox/)
    expect(sqlCalls[1].args.hold).toBe(true)
    const writes = sqlCalls[1].args.statements as Stmt[]
    expect(writes.some((s) => /^\s*(BEGIN|COMMIT|ROLLBACK)/i.test(s.query) || /sync_outbox/.test(s.query))).toBe(false)
    // Items find the new invoice inside the batch through its uuid.
    const uuid = writes[0].values[0]
    expect(writes[1].query).toContain('(SELECT id FROM invoices WHERE uuid = ?)')
    expect(writes[1].values[1]).toBe(uuid)
    // The commit names the held write and carries its rows: the document, then its items, all
    // under the one stamp of the change.
    expect(sqlCalls[2].args.hold).toBe(42)
    const rows = sqlCalls[2].args.statements as Stmt[]
    expect(rows.every((s) => s.query.startsWith('INSERT INTO sync_outbox'))).toBe(true)
    expect(rows.map((s) => s.values.slice(1, 5))).toEqual([
      ['inv-uuid', 'invoices', 'upsert', JSON.stringify(invoiceRow)],
      ['item-a', 'invoice_items', 'upsert', JSON.stringify({ ...itemRows[0], _invoice_uuid: 'inv-uuid' })],
      ['item-b', 'invoice_items', 'upsert', JSON.stringify({ ...itemRows[1], _invoice_uuid: 'inv-uuid' })],
    ])
    expect(new Set(rows.map((s) => s.values[5])).size).toBe(1)
    // Nothing is left to follow the write.
    await outboxWritten()
    expect(fake.calls.length).toBe(sqlCalls.length + 1)
  })

  it('a rejected batch rejects with its text, commits nothing and queues nothing', async () => {
    const fake = plainCore({ 'bridge:sql.batch': () => Promise.reject('UNIQUE constraint failed: invoices.invoice_number') })
    await expect(createInvoice({ ...invoice, invoice_number: 'X' }, items)).rejects.toEqual(
      new BridgeError('UNIQUE constraint failed: invoices.invoice_number'),
    )
    await outboxWritten()
    expect(fake.names().filter((n) => n === 'bridge:sql.commit')).toEqual([])
    expect(fake.calls.some((c) => /INSERT INTO sync_outbox/.test(String(c.args.query ?? '')))).toBe(false)
    expect(fake.names().filter((n) => n === 'bridge:sql.batch')).toHaveLength(1)
  })

  it('a write its own checks refuse commits what it ran, with no outbox row, and rejects', async () => {
    const fake = plainCore({
      'bridge:sql.batch': (args: CallArgs) => ({
        results: (args.statements as Stmt[]).map((s) =>
          s.query.startsWith('SELECT') ? [{ id: 3, uuid: 'i', locked_at: 'then' }] : { rowsAffected: 0, lastInsertId: 0 },
        ),
        hold: 7,
      }),
    })
    await expect(lockInvoice(3, 'JVBERi0=')).rejects.toBe(INVOICE_ALREADY_LOCKED)
    const commit = fake.calls.find((c) => c.cmd === 'bridge:sql.commit')!
    expect([commit.args.hold, commit.args.statements]).toEqual([7, []])
  })

  it('outbox rows the commit could not write are queued again after it: the table made anew, retried once, then given up', async () => {
    const carriesOutbox = (args: CallArgs) =>
      [String(args.query ?? ''), ...((args.statements as Stmt[] | undefined) ?? []).map((s) => s.query)].some((q) =>
        q.startsWith('INSERT INTO sync_outbox'),
      )
    const fake = plainCore({
      'bridge:sql.batch': (args: CallArgs) => {
        if (carriesOutbox(args)) throw 'no such table: sync_outbox'
        return batchAnswer(args)
      },
      'bridge:sql.commit': () => ({ committed: true, error: 'no such table: sync_outbox' }),
      'bridge:sql.execute': (args: CallArgs) => {
        if (carriesOutbox(args)) throw 'no such table: sync_outbox'
        return { rowsAffected: 0, lastInsertId: 0 }
      },
    })
    await expect(createInvoice({ ...invoice, invoice_number: 'X' })).resolves.toBe(5)
    await outboxWritten()
    const creates = fake.calls.filter((c) => String(c.args.query ?? '').startsWith('CREATE TABLE'))
    const tries = fake.calls.filter((c) => carriesOutbox(c.args)).map((c) => c.cmd)
    // Made for the write, made again when its rows failed, and once more before the last try.
    expect(creates).toHaveLength(3)
    expect(tries).toEqual(['bridge:sql.commit', 'bridge:sql.batch', 'bridge:sql.batch'])
    expect(console.error).toHaveBeenCalledWith('[DB] Failed to queue sync change:', new BridgeError('no such table: sync_outbox'))
    expect(console.error).toHaveBeenCalledTimes(3)
  })
})

describe('customer order', () => {
  it('sorts by code point of the decrypted name, as SQLite orders plain text', async () => {
    // The stored order (by ciphertext) is deliberately the reverse.
    const names = ['alpha', 'Zeta', '\u{1F600}', 'Alpha', '\uFF21', '']
    plainCore({ 'bridge:sql.select': names.map((n, i) => ({ id: i + 1, name: n ? `enc:${n}` : '' })) })
    const listed = (await listCustomers(1)).map((c) => c.name)
    expect(listed).toEqual(['', 'Alpha', 'Zeta', 'alpha', '\uFF21', '\u{1F600}'])
    expect(compareCodePoints('\uFF21', '\u{1F600}')).toBeLessThan(0)
    expect('\u{1F600}' < '\uFF21').toBe(true) // what a UTF-16 comparison would wrongly say
  })

  it.each([
    ['a', 'ab', -1],
    ['abc', 'abc', 0],
    ['\uD7FF', '\uE000', -1],
    ['x\uFFFF', 'x\u{10000}', -1],
    ['\u{1F600}', '\u{1F601}', -1],
    ['\u{10FFFF}', '\u{1F600}', 1],
  ])('compares %j with %j as code points', (a, b, sign) => {
    expect(Math.sign(compareCodePoints(a, b))).toBe(sign)
    expect(Math.sign(compareCodePoints(b, a))).toBe(sign === 0 ? 0 : -sign)
  })
})

describe('nowIso', () => {
  it('is UTC with milliseconds and 24 characters', () => {
    expect(nowIso()).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/)
  })
})

describe('entity tables', () => {
  it('are the ones build.settings gives the core, in its order', () => {
    const line = /^ENTITY_TABLES=(.*)$/m.exec(readFileSync('build.settings', 'utf8'))
    expect(line, 'ENTITY_TABLES in build.settings').not.toBeNull()
    expect(ENTITY_TABLES).toEqual(line![1].trim().split(','))
  })
})
