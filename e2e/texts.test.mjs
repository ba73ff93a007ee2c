// Texts a user reads on the main roads, in English and German, over the real core.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { localDay, useSeededHost } from './harness.mjs'

const seeded = useSeededHost({ biometric: 'none', seed })
const sql = (...args) => seeded.sql(...args)

async function seed() {
  const now = new Date().toISOString()
  const name = await seeded.host.call('encrypt_data', { plaintext: 'Busy' })
  await sql("INSERT INTO customers (uuid, name, created_by, created_at, updated_at) VALUES ('c-busy', ?, 1, ?, ?)", [name, now, now])
  for (const i of [1, 2]) {
    await sql(
      `INSERT INTO invoices (uuid, invoice_number, user_id, customer_id, customer_name, invoice_date, total_amount, status,
         currency, created_at, updated_at) VALUES (?, ?, 1, 1, 'Busy', ?, 10, 'draft', 'EUR', ?, ?)`,
      [`t-${i}`, `INV-T-${i}`, localDay(), now, now],
    )
  }
  await sql(
    `INSERT INTO quotes (uuid, quote_number, user_id, customer_id, customer_name, quote_date, total_amount, status, currency,
       created_at, updated_at) VALUES ('tq-1', 'A-T-1', 1, 1, 'Busy', ?, 10, 'accepted', 'EUR', ?, ?)`,
    [localDay(), now, now],
  )
  await sql(
    `INSERT INTO quote_items (uuid, quote_id, position, description, quantity, unit, unit_price, tax_rate, discount, total)
     VALUES ('tq-1-1', 1, 1, 'Work', 1, 'hour', 10, 0, 0, 10)`,
  )
}

const openIn = (locale, path) => seeded.open(path, { locale })

// A text match of its own: a plain hasText text ignores case, and case is what a noun gets wrong.
const exactly = (text) => new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))
const notice = (page, text) => page.locator('[role="status"]', { hasText: exactly(text) }).waitFor()

test('a refused customer delete names the documents with their plural nouns', async () => {
  for (const [locale, text] of [
    ['en', 'Cannot delete customer. They have 2 invoices and 1 quote.'],
    ['de', 'Kunde kann nicht gelöscht werden. Es gibt 2 Rechnungen und 1 Angebot.'],
  ]) {
    const { page, context } = await openIn(locale, '/customers')
    await page.locator('[data-customer-id="1"] [data-action="delete"]').click()
    await page.click('[data-dialog-confirm]')
    await notice(page, text)
    await context.close()
  }
})

test('the security card names the biometry in the interface language', async () => {
  for (const [locale, name] of [
    ['en', 'Biometric'],
    ['de', 'Biometrie'],
  ]) {
    const { page, context } = await openIn(locale, '/settings')
    await page.locator('[data-view="SettingsView"]').getByText(name, { exact: true }).waitFor()
    await context.close()
  }
})

test('an empty item list says so, in the invoice and the quote editor', async () => {
  for (const [locale, path, text] of [
    ['en', '/invoices/new', 'No items yet'],
    ['de', '/invoices/new', 'Noch keine Positionen'],
    ['en', '/quotes/new', 'No items yet'],
  ]) {
    const { page, context } = await openIn(locale, path)
    assert.equal((await page.locator('[data-no-items]').textContent()).trim(), text)
    await context.close()
  }
})

test('converting a quote says that an invoice was made and opens it', async () => {
  for (const [locale, text] of [
    ['en', 'Invoice created from the quote'],
    ['de', 'Rechnung aus dem Angebot erstellt'],
  ]) {
    const { page, context } = await openIn(locale, '/quotes/1')
    await page.click('[data-convert]')
    await notice(page, text)
    await page.waitForURL((u) => /^\/invoices\/\d+$/.test(u.pathname))
    await context.close()
  }
})

test('refusals read in the interface language, the cause in its own words inside the sentence', async () => {
  for (const [locale, texts] of [
    ['en', { taken: 'Failed to save invoice: Invoice number INV-T-1 already exists', hint: 'PNG, JPG or SVG. Max 2MB.' }],
    ['de', { taken: 'Rechnung konnte nicht gespeichert werden: Die Rechnungsnummer INV-T-1 ist bereits vergeben', hint: 'PNG, JPG oder SVG. Höchstens 2 MB.' }],
  ]) {
    const editor = await openIn(locale, '/invoices/new')
    await editor.page.waitForFunction(() => document.querySelector('input[name="invoiceNumber"]')?.value)
    await editor.page.fill('input[name="customerName"]', 'Busy')
    await editor.page.click('[data-add-item]')
    await editor.page.fill('input[name="invoiceNumber"]', 'INV-T-1')
    await editor.page.click('[data-save-draft]')
    await notice(editor.page, texts.taken)
    await editor.context.close()

    const { page, context } = await openIn(locale, '/settings')
    assert.equal((await page.locator('[data-test="logo-hint"]').textContent()).trim(), texts.hint)
    await context.close()
  }
})
