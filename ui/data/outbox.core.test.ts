// The outbox rows of every write, as the sync engine reads them: table, operation and
// payload, in queue order; payloads are the rows as SELECT * answers them after the write.
import { gunzipSync } from 'node:zlib'
import { describe, expect, it, vi } from 'vitest'
import * as data from '@/data'
import { del, exec, itemDel, itemUpsert, outbox, outboxTriples, row, rows, upsert, useCore } from './fixture.core'

const { host } = useCore()

/** A user to own the records; its own outbox row is cleared. */
async function seedUser(name = 'Owner') {
  const id = await data.createUser(name)
  await exec('DELETE FROM sync_outbox')
  return id
}

async function seedAppointment(userId: number, customerId: number, title: string) {
  const r = await exec(
    "INSERT INTO appointments (customer_id, user_id, title, start_time, end_time, price, uuid) VALUES (?, ?, ?, '2025-03-01T09:00', '2025-03-01T10:00', 80, ?)",
    [customerId, userId, title, data.newUuid()],
  )
  return r.lastInsertId
}

const line = (position: number, extra: Partial<data.InvoiceItemInput> = {}): data.InvoiceItemInput => ({
  position,
  description: `Line ${position}`,
  quantity: 2,
  unit: 'hour',
  unit_price: 47.5,
  tax_rate: 19,
  total: 95,
  ...extra,
})

describe('outbox rows of the master-data writes', () => {
  it('users: create, rename, onboarding flag on and off each queue the row', async () => {
    const id = await data.createUser('Ada')
    const afterCreate = await row('users', id)
    await data.updateUserName(id, 'Ada L.')
    const afterRename = await row('users', id)
    await data.markOnboardingCompleted(id)
    const afterMark = await row('users', id)
    await data.resetOnboarding(id)
    const afterReset = await row('users', id)
    expect(await outboxTriples()).toEqual([
      upsert('users', afterCreate),
      upsert('users', afterRename),
      upsert('users', afterMark),
      upsert('users', afterReset),
    ])
    expect(Object.keys(afterCreate)).toEqual(['id', 'name', 'created_at', 'updated_at', 'onboarding_completed', 'uuid', 'is_deleted'])
    expect((await outbox())[0].entity_uuid).toBe(afterCreate.uuid)
  })

  it('customers: payloads carry the ciphertext as stored; the delete carries id then uuid', async () => {
    const user = await seedUser()
    const id = await data.createCustomer({ name: 'Grace', city: 'Arlington', email: 'g@example.com', created_by: user })
    const created = await row('customers', id)
    await data.updateCustomer({ id, phone: '+1 555' })
    const updated = await row('customers', id)
    await data.deleteCustomer(id)
    expect(await outboxTriples()).toEqual([upsert('customers', created), upsert('customers', updated), del('customers', id, created.uuid)])
    expect(JSON.parse((await outbox())[0].payload).name).not.toBe('Grace')
  })

  it('products: whole prices are written in their shortest form', async () => {
    const user = await seedUser()
    const id = await data.createProduct({ user_id: user, name: 'Consulting', unit_price: 95, unit: 'hour' })
    const created = await row('products', id)
    await data.updateProduct({ id, unit_price: 100.5 })
    const updated = await row('products', id)
    await data.deleteProduct(id)
    expect(await outboxTriples()).toEqual([upsert('products', created), upsert('products', updated), del('products', id, created.uuid)])
    const payload = (await outbox())[0].payload
    expect(payload).toContain('"description":null,"unit_price":95,"unit":"hour","tax_rate":0,')
    expect(Object.keys(JSON.parse(payload))).toEqual(['id', 'user_id', 'name', 'description', 'unit_price', 'unit', 'tax_rate', 'created_at', 'updated_at', 'uuid', 'is_deleted'])
  })

  it('company details: the insert and a later update each queue the one row', async () => {
    const user = await seedUser()
    await data.saveCompanyInfo({ user_id: user, company_name: 'Velmora GmbH', iban: 'DE02120300000000202051' })
    const first = (await rows('SELECT * FROM company_info WHERE user_id = ?', [user]))[0]
    await data.saveCompanyInfo({ user_id: user, company_name: 'Velmora AG' })
    const second = (await rows('SELECT * FROM company_info WHERE user_id = ?', [user]))[0]
    expect(second.uuid).toBe(first.uuid)
    expect(await outboxTriples()).toEqual([upsert('company_info', first), upsert('company_info', second)])
  })
})

describe('outbox rows of the invoice writes', () => {
  async function invoiceWithAppointments() {
    const user = await seedUser()
    const customer = await data.createCustomer({ name: 'Ada', created_by: user })
    const a1 = await seedAppointment(user, customer, 'Workshop')
    const a2 = await seedAppointment(user, customer, 'Review')
    await exec('DELETE FROM sync_outbox')
    const id = await data.createInvoice(
      { invoice_number: `INV-T-${data.newUuid()}`, user_id: user, customer_id: customer, customer_name: 'Ada', invoice_date: '2025-03-01', total_amount: 226.1, status: 'sent' },
      [line(1, { appointment_id: a1 }), line(2), line(3, { appointment_id: a2 })],
    )
    return { user, customer, id, appointments: [a1, a2] }
  }

  it('create: the invoice, then each item with the invoice uuid after its last column; linking appointments queues nothing', async () => {
    const { id, appointments } = await invoiceWithAppointments()
    const invoice = await row('invoices', id)
    const items = await rows('SELECT * FROM invoice_items WHERE invoice_id = ? ORDER BY id', [id])
    expect(items).toHaveLength(3)
    expect(await outboxTriples()).toEqual([upsert('invoices', invoice), ...items.map((i) => itemUpsert('invoice_items', i, '_invoice_uuid', invoice.uuid))])
    expect((await outbox())[1].payload).toMatch(/"notes":null,"_invoice_uuid":"[0-9a-f-]{36}"}$/)
    expect((await rows('SELECT invoice_id FROM appointments WHERE id IN (?, ?)', appointments)).map((r) => r.invoice_id)).toEqual([id, id])
  })

  it('update with items: old items as deletes, new items as upserts, then the invoice', async () => {
    const { id } = await invoiceWithAppointments()
    const oldItems = await rows('SELECT uuid FROM invoice_items WHERE invoice_id = ? ORDER BY id', [id])
    await exec('DELETE FROM sync_outbox')
    await data.updateInvoice({ id, status: 'draft', total_amount: 50, items: [line(1, { description: 'Only line', total: 50 })] })
    const invoice = await row('invoices', id)
    const items = await rows('SELECT * FROM invoice_items WHERE invoice_id = ?', [id])
    expect(await outboxTriples()).toEqual([
      ...oldItems.map((i) => itemDel('invoice_items', i.uuid)),
      itemUpsert('invoice_items', items[0], '_invoice_uuid', invoice.uuid),
      upsert('invoices', invoice),
    ])
  })

  it('update without items queues only the invoice; lock queues a "lock" row with the document', async () => {
    const { id } = await invoiceWithAppointments()
    await exec('DELETE FROM sync_outbox')
    await data.updateInvoice({ id, notes: 'Thanks' })
    const updated = await row('invoices', id)
    await data.lockInvoice(id, 'JVBERi0xLjQK')
    const locked = await row('invoices', id)
    expect(await outboxTriples()).toEqual([upsert('invoices', updated), upsert('invoices', locked, 'lock')])
    expect(JSON.parse((await outbox())[1].payload)).toMatchObject({ pdf_data: 'JVBERi0xLjQK', locked_at: locked.updated_at })
  })

  it('status: each billed appointment, then the invoice', async () => {
    const { id, appointments } = await invoiceWithAppointments()
    await exec('DELETE FROM sync_outbox')
    await data.updateInvoiceStatus(id, 'paid', '2025-03-20')
    const [a1, a2] = [await row('appointments', appointments[0]), await row('appointments', appointments[1])]
    expect([a1.paid, a2.paid]).toEqual([1, 1])
    expect(await outboxTriples()).toEqual([upsert('appointments', a1), upsert('appointments', a2), upsert('invoices', await row('invoices', id))])
  })

  it('delete: each item, then the invoice; unlinking appointments queues nothing', async () => {
    const { id, appointments } = await invoiceWithAppointments()
    const invoice = await row('invoices', id)
    const items = await rows('SELECT uuid FROM invoice_items WHERE invoice_id = ? ORDER BY id', [id])
    await exec('DELETE FROM sync_outbox')
    await data.deleteInvoice(id)
    expect(await outboxTriples()).toEqual([...items.map((i) => itemDel('invoice_items', i.uuid)), del('invoices', id, invoice.uuid)])
    expect((await rows('SELECT invoice_id FROM appointments WHERE id IN (?, ?)', appointments)).map((r) => r.invoice_id)).toEqual([null, null])
  })
})

describe('outbox rows of the quote writes', () => {
  it('create, update with and without items, status, conversion and delete', async () => {
    const user = await seedUser()
    const customer = await data.createCustomer({ name: 'Lin', created_by: user })
    await exec('DELETE FROM sync_outbox')
    const id = await data.createQuote(
      { quote_number: `A-T-${data.newUuid()}`, user_id: user, customer_id: customer, customer_name: 'Lin', quote_date: '2025-02-01', total_amount: 119, status: 'draft' },
      [line(1, { quantity: 2.5 }), line(2)],
    )
    const q1 = await row('quotes', id)
    const items1 = await rows('SELECT * FROM quote_items WHERE quote_id = ? ORDER BY id', [id])
    await data.updateQuote({ id, notes: 'Valid for 30 days' })
    const q2 = await row('quotes', id)
    await data.updateQuote({ id, items: [line(1)] })
    const q3 = await row('quotes', id)
    const items3 = await rows('SELECT * FROM quote_items WHERE quote_id = ?', [id])
    await data.updateQuoteStatus(id, 'accepted')
    const q4 = await row('quotes', id)
    expect(await outboxTriples()).toEqual([
      upsert('quotes', q1),
      ...items1.map((i) => itemUpsert('quote_items', i, '_quote_uuid', q1.uuid)),
      upsert('quotes', q2),
      ...items1.map((i) => itemDel('quote_items', i.uuid)),
      itemUpsert('quote_items', items3[0], '_quote_uuid', q1.uuid),
      upsert('quotes', q3),
      upsert('quotes', q4),
    ])

    await exec('DELETE FROM sync_outbox')
    const invoiceId = await data.convertQuoteToInvoice(id, { header: 'h', footer: 'f' })
    const invoice = await row('invoices', invoiceId)
    const invItems = await rows('SELECT * FROM invoice_items WHERE invoice_id = ? ORDER BY id', [invoiceId])
    expect(await outboxTriples()).toEqual([upsert('invoices', invoice), ...invItems.map((i) => itemUpsert('invoice_items', i, '_invoice_uuid', invoice.uuid))])

    await exec('DELETE FROM sync_outbox')
    await data.deleteQuote(id)
    expect(await outboxTriples()).toEqual([itemDel('quote_items', items3[0].uuid), del('quotes', id, q1.uuid)])
  })
})

describe('what the outbox never holds, and how it copes', () => {
  it('no row for a failed write or for a row without uuid', async () => {
    const user = await seedUser()
    const customer = await data.createCustomer({ name: 'Ada', created_by: user })
    const number = `INV-F-${data.newUuid()}`
    await data.createInvoice({ invoice_number: number, user_id: user, customer_id: customer, customer_name: 'Ada', invoice_date: '2025-01-01', total_amount: 1, status: 'draft' })
    const product = await data.createProduct({ user_id: user, name: 'Legacy', unit_price: 1 })
    await exec('UPDATE products SET uuid = NULL WHERE id = ?', [product])
    await exec('DELETE FROM sync_outbox')

    await expect(
      data.createInvoice({ invoice_number: number, user_id: user, customer_name: 'Ada', invoice_date: '2025-01-02', total_amount: 1, status: 'draft' }),
    ).rejects.toThrow(/UNIQUE constraint failed: invoices\.invoice_number/)
    await expect(data.deleteCustomer(customer)).rejects.toThrow(/FOREIGN KEY constraint failed/)
    await data.updateProduct({ id: product, name: 'Legacy 2' })
    await data.deleteProduct(product)
    await data.updateCustomer({ id: 999999, email: 'nobody@example.com' })
    await data.deleteQuote(999999)
    expect(await outbox()).toEqual([])
  })

  it('a dropped outbox table is logged, made again and the change still queued', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const user = await seedUser()
    await exec('DROP TABLE sync_outbox')
    const id = await data.createProduct({ user_id: user, name: 'After drop', unit_price: 3 })
    await data.outboxWritten()
    expect(errors).toHaveBeenCalledWith('[DB] Failed to queue sync change:', expect.objectContaining({ name: 'BridgeError', message: expect.stringMatching(/no such table: sync_outbox/) }))
    expect(await outboxTriples()).toEqual([upsert('products', await row('products', id))])
    const columns = await rows("SELECT name FROM pragma_table_info('sync_outbox')")
    expect(columns.map((c) => c.name)).toEqual([
      'id', 'message_id', 'entity_uuid', 'entity_type', 'operation', 'payload', 'hlc_wall_time', 'hlc_logical', 'attempts', 'last_attempt_at', 'created_at',
    ])
  })

  it('rows keep their queue order and carry the columns the sync run reads', async () => {
    const user = await seedUser()
    const ids: number[] = []
    for (let i = 0; i < 5; i++) ids.push(await data.createProduct({ user_id: user, name: `P${i}`, unit_price: i }))
    const queued = await rows('SELECT * FROM sync_outbox ORDER BY created_at, id')
    const uuids = await Promise.all(ids.map(async (id) => (await row('products', id)).uuid))
    expect(queued.map((q) => q.entity_uuid)).toEqual(uuids)
    for (const q of queued) {
      expect(q).toMatchObject({ entity_type: 'products', operation: 'upsert', hlc_logical: 0, attempts: 0, last_attempt_at: null })
      expect(q.message_id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
      expect(q.created_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/)
      expect(Math.abs(Date.parse(q.created_at as string) - (q.hlc_wall_time as number))).toBeLessThan(1000)
    }
  })
})

describe('row functions', () => {
  it('answer the uuid, the row payload and the item payload, or null', async () => {
    const user = await seedUser()
    const product = await data.createProduct({ user_id: user, name: 'Row', unit_price: 2 })
    const invoiceId = await data.createInvoice(
      { invoice_number: `INV-R-${data.newUuid()}`, user_id: user, customer_name: 'X', invoice_date: '2025-01-01', total_amount: 2, status: 'draft' },
      [line(1)],
    )
    const item = (await rows('SELECT * FROM invoice_items WHERE invoice_id = ?', [invoiceId]))[0]
    expect(await data.getRowJson('products', product)).toBe(JSON.stringify(await row('products', product)))
    expect(await data.getItemRowJson('invoice_items', item.id as number, 'parent')).toBe(JSON.stringify({ ...item, _invoice_uuid: 'parent' }))
    expect(await data.getItemRowJson('products', product, 'parent')).toBe(JSON.stringify(await row('products', product)))
    expect(await data.getRowJson('products', 999999)).toBeNull()
    await exec('UPDATE products SET uuid = NULL WHERE id = ?', [product])
    expect(await data.getEntityUuid('products', product)).toBeNull()
    expect(await data.getEntityUuid('invoices', invoiceId)).toBe((await row('invoices', invoiceId)).uuid)
    await expect(data.getRowJson('sync_outbox' as data.EntityTable, 1)).rejects.toBe('Unknown entity table: sync_outbox')
  })
})

describe('a write and its outbox rows commit together', () => {
  it('no other connection sees the change without its row, and the row is in when the write answers', async () => {
    const user = await seedUser()
    const id = await data.createCustomer({ name: 'Grace', created_by: user })
    const { uuid } = await row('customers', id)
    await exec('DELETE FROM sync_outbox')
    // The update's statements have run; its transaction waits for the outbox row.
    await host().call('bridge:devhost.hold', { cmd: 'bridge:sql.batch', occurrence: 1 })
    const update = data.updateCustomer({ id, phone: '+1 555' })
    await vi.waitFor(async () => expect(await host().call('bridge:devhost.held')).toBe(true), { timeout: 20000, interval: 20 })
    // The sync commands read on connections of their own, as a pass does.
    const seen = async () => {
      const status = await host().call<{ pending: number }>('sync_status')
      const text = await host().call<string>('sync_export_snapshot')
      const snapshot = JSON.parse(gunzipSync(Buffer.from(text, 'base64')).toString('utf8'))
      const phones = (snapshot.data.customers as string[]).map((r) => JSON.parse(r)).filter((r) => r.uuid === uuid).map((r) => r.phone)
      return { pending: status.pending, phones }
    }
    expect(await seen()).toEqual({ pending: 0, phones: [null] })
    await host().call('bridge:devhost.release')
    await update
    // At once, without waiting for anything queued after the write.
    expect(await seen()).toEqual({ pending: 1, phones: ['+1 555'] })
    const [queued] = await outbox()
    expect(JSON.parse(queued.payload).phone).toBe('+1 555')
  })
})
