// Editing stored documents as a user does: what is emptied on the screen stays empty after a
// save, and an invoice that leaves "paid" loses its payment date.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { localDay, useSeededHost } from './harness.mjs'

const seeded = useSeededHost({ seed })
const sql = (...args) => seeded.sql(...args)

async function seed() {
  const name = await seeded.host.call('encrypt_data', { plaintext: 'Jana' })
  await sql("INSERT INTO customers (uuid, name, created_by, created_at, updated_at) VALUES ('c-1', ?, 1, 'x', 'x')", [name])
}

const now = () => new Date().toISOString()

async function storedInvoice(extra) {
  const r = await sql(
    `INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, customer_email, customer_phone, invoice_date,
       due_date, delivery_date, reference_number, header_text, footer_text, total_amount, status, paid_at, notes,
       currency, created_at, updated_at)
     VALUES (?, ?, 1, 'Jana Nováková', 'jana@example.cz', '+420 1', ?, ?, ?, 'PO-4711', 'Dear Jana', 'Regards', 119, ?, ?,
       'call first', 'EUR', ?, ?)`,
    [extra.uuid, extra.number, localDay(), localDay(14), localDay(-1), extra.status, extra.paidAt ?? null, now(), now()],
  )
  await sql(
    `INSERT INTO invoice_items (uuid, invoice_id, position, description, quantity, unit, unit_price, tax_rate, discount, total)
     VALUES (?, ?, 1, 'Work', 1, 'hour', 100, 19, 0, 100)`,
    [`${extra.uuid}-1`, r.lastInsertId],
  )
  return r.lastInsertId
}

async function storedQuote() {
  const r = await sql(
    `INSERT INTO quotes (uuid, quote_number, user_id, customer_id, customer_name, customer_email, quote_date, valid_until,
       header_text, footer_text, total_amount, status, notes, currency, created_at, updated_at)
     VALUES ('q-clear', 'A-CLEAR-1', 1, 1, 'Jana', 'jana@example.cz', ?, ?, 'Dear Jana', 'Regards', 119, 'sent', 'call first',
       'EUR', ?, ?)`,
    [localDay(), localDay(30), now(), now()],
  )
  await sql(
    `INSERT INTO quote_items (uuid, quote_id, position, description, quantity, unit, unit_price, tax_rate, discount, total)
     VALUES ('q-clear-1', ?, 1, 'Work', 1, 'hour', 100, 19, 0, 100)`,
    [r.lastInsertId],
  )
  return r.lastInsertId
}

async function openEditor(path, view) {
  const opened = await seeded.open(path)
  await opened.page.waitForSelector(`[data-view="${view}"] [data-item]`)
  return opened
}

const FIELDS = {
  invoice: {
    inputs: ['customerEmail', 'customerPhone', 'dueDate', 'deliveryDate', 'referenceNumber'],
    areas: ['headerText', 'footerText', 'notes'],
    columns: ['customer_email', 'customer_phone', 'due_date', 'delivery_date', 'reference_number', 'header_text', 'footer_text', 'notes'],
  },
  quote: {
    inputs: ['customerEmail', 'validUntil'],
    areas: ['headerText', 'footerText', 'notes'],
    columns: ['customer_email', 'valid_until', 'header_text', 'footer_text', 'notes'],
  },
}

for (const [kind, view, table, make] of [
  ['invoice', 'NewInvoiceView', 'invoices', () => storedInvoice({ uuid: 'i-clear', number: 'INV-CLEAR-1', status: 'sent' })],
  ['quote', 'NewQuoteView', 'quotes', storedQuote],
]) {
  test(`emptied fields of a stored ${kind} stay empty after Save Draft and on reopening`, async () => {
    const id = await make()
    const { inputs, areas, columns } = FIELDS[kind]
    const { page, context } = await openEditor(`/${table}/${id}`, view)
    for (const name of inputs) await page.fill(`input[name="${name}"]`, '')
    for (const name of areas) await page.fill(`textarea[name="${name}"]`, '')
    await page.click('[data-save-draft]')
    await page.waitForURL((u) => u.pathname === `/${table}`)
    const [row] = await sql(`SELECT ${columns.join(', ')} FROM ${table} WHERE id = ?`, [id])
    for (const column of columns) assert.ok(row[column] === '' || row[column] === null, `${column}: ${row[column]}`)

    await page.goto(`${seeded.host.url}/${table}/${id}`)
    await page.waitForSelector(`[data-view="${view}"] [data-item]`)
    for (const name of inputs) assert.equal(await page.inputValue(`input[name="${name}"]`), '', name)
    for (const name of areas) assert.equal(await page.inputValue(`textarea[name="${name}"]`), '', name)
    await context.close()
  })
}

test('a paid invoice saved as a draft or sent loses its payment date and can be paid again', async () => {
  for (const [button, status, label] of [
    ['[data-save-draft]', 'draft', 'Draft'],
    ['[data-send]', 'sent', 'Sent'],
  ]) {
    const id = await storedInvoice({ uuid: `i-paid-${status}`, number: `INV-PAID-${status}`, status: 'paid', paidAt: localDay(-2) })
    const { page, context } = await openEditor(`/invoices/${id}`, 'NewInvoiceView')
    await page.click(button)
    await page.waitForURL((u) => u.pathname === '/invoices')
    const [row] = await sql('SELECT status, paid_at FROM invoices WHERE id = ?', [id])
    assert.deepEqual({ ...row }, { status, paid_at: null })
    const actions = page.locator(`[data-invoice-id="${id}"]`)
    await actions.locator('[data-action="mark-paid"]').waitFor()
    const listed = await page.locator('tr', { has: actions }).textContent()
    assert.ok(listed.includes(label) && !listed.replace('Mark as Paid', '').includes('Paid'), listed)
    await context.close()
  }
})
