// Invoices as a user writes them, in a real browser over the real core: the editor, the preview,
// the download that locks a sent invoice, and the list's payment and delete actions.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchBrowser, localDay, openSignedIn, pathOf, seedUserAndCompany, startDevHost, waitForFile } from './harness.mjs'

const PASSWORD = 'secret1'
const USER = { id: 1, name: 'Ada Lovelace' }
const COMPANY_IBAN = 'DE89 3704 0044 0532 0130 00'

let host, browser, sql

// What onboarding and an unlock leave behind: a password vault, the data key in the core,
// one user and the company's details.
async function prepareCore() {
  ;({ sql } = await seedUserAndCompany(host, { password: PASSWORD, userName: USER.name, iban: COMPANY_IBAN }))
}

before(async () => {
  host = await startDevHost()
  browser = await launchBrowser()
  await prepareCore()
})
after(async () => {
  await browser?.close()
  await host?.stop()
})

const open = (path, size) => openSignedIn(browser, host, USER, path, size)

async function openEditor(path) {
  const opened = await open(path)
  await opened.page.waitForSelector('[data-view="NewInvoiceView"] [data-items-card], [data-view="NewInvoiceView"] [data-readonly]')
  // the new invoice number arrives from the database
  if (path.endsWith('/new')) await opened.page.waitForFunction(() => document.querySelector('input[name="invoiceNumber"]')?.value)
  return opened
}

/** Fills the customer and the given items: [description, quantity, price, tax, discount]. */
async function writeInvoice(page, { customer, items }) {
  await page.fill('input[name="customerName"]', customer.name)
  await page.fill('input[name="customerAddress"]', customer.address)
  await page.fill('input[name="customerPostalCode"]', customer.postalCode)
  await page.fill('input[name="customerCity"]', customer.city)
  const rows = page.locator('[data-item]')
  for (const [i, [description, quantity, price, tax, discount]] of items.entries()) {
    await page.click('[data-add-item]')
    const row = rows.nth(i)
    await row.locator('[data-product-suggestions] input').fill(description)
    await row.locator('[data-field="quantity"]').fill(String(quantity))
    await row.locator('[data-field="unitPrice"]').fill(String(price))
    await row.locator('[data-field="taxRate"]').fill(String(tax))
    await row.locator('[data-field="discount"]').fill(String(discount))
  }
}

function readPdf(file) {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-pdf-'))
  try {
    const text = execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' })
    // the payment code as a phone or a scanner meets it: on the page drawn at 300 dpi
    execFileSync('pdftoppm', ['-r', '300', '-png', file, join(dir, 'page')])
    const codes = readdirSync(dir).map((n) =>
      execFileSync('zbarimg', ['-q', '--raw', '-Sbinary', join(dir, n)], { stdio: ['ignore', 'pipe', 'ignore'] }).toString('utf8'),
    )
    return { text, codes }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

const CUSTOMER = { name: 'Zdeněk Dvořák', address: 'ul. Piotrkowska 12', postalCode: '90-001', city: 'Łódź' }
const TWO_RATES = [
  ['Consulting', 2, 100, 19, 10],
  ['Handbook', 1, 50, 7, 0],
]

describe('writing, previewing and downloading an invoice', () => {
  let number

  test('the editor shows the totals with the lower rate first and saves the invoice as sent', async () => {
    const { page, problems, context } = await openEditor('/invoices/new')
    number = await page.inputValue('input[name="invoiceNumber"]')
    assert.match(number, /^INV-\d{4}-0001$/)
    assert.equal(await page.inputValue('input[name="invoiceDate"]'), localDay())
    assert.equal(await page.inputValue('input[name="dueDate"]'), localDay(14))
    assert.match(await page.inputValue('textarea[name="footerText"]'), /\{due_date\}[\s\S]*\{contact_person\}/)
    assert.equal(await page.locator('[data-send]').isDisabled(), true)

    await writeInvoice(page, { customer: CUSTOMER, items: TWO_RATES })
    const taxLines = await page.locator('[data-tax-line]').allTextContents()
    assert.deepEqual(taxLines.map((l) => l.trim()), ['Tax Amount 7%: €3.50', 'Tax Amount 19%: €34.20'])
    assert.equal((await page.textContent('[data-net-total]')).trim(), 'Net Total: €230.00')
    assert.equal((await page.textContent('[data-gross-total]')).trim(), 'Gross Total: €267.70')
    await page.click('[data-show-gross]')
    assert.equal((await page.locator('[data-item-total]').first().textContent()).trim(), '€214.20')
    assert.equal((await page.textContent('[data-gross-total]')).trim(), 'Gross Total: €267.70')

    await page.click('[data-send]')
    await page.waitForURL((u) => u.pathname === '/invoices')
    const [row] = await sql('SELECT * FROM invoices WHERE invoice_number = ?', [number])
    assert.equal(row.status, 'sent')
    assert.equal(row.total_amount, 267.7)
    assert.equal(row.customer_id, null)
    assert.equal(row.locked_at, null)
    const items = await sql('SELECT * FROM invoice_items WHERE invoice_id = ? ORDER BY position', [row.id])
    assert.deepEqual(items.map((i) => i.total), [180, 50])
    assert.deepEqual(problems.pageErrors, [])
    await context.close()
  })

  test('a saved number that already exists shows an error and keeps the input', async () => {
    const { page, context } = await openEditor('/invoices/new')
    await page.fill('input[name="invoiceNumber"]', number)
    await writeInvoice(page, { customer: CUSTOMER, items: [['Extra', 1, 10, 19, 0]] })
    await page.click('[data-save-draft]')
    const message = page.locator('[role="status"]', { hasText: 'already exists' })
    await message.waitFor()
    assert.equal(pathOf(page), '/invoices/new')
    assert.equal(await page.inputValue('input[name="customerName"]'), CUSTOMER.name)
    assert.equal((await sql('SELECT COUNT(*) AS n FROM invoices'))[0].n, 1)
    await context.close()
  })

  test('the preview shows the document with zoom steps', async () => {
    const [row] = await sql('SELECT id FROM invoices WHERE invoice_number = ?', [number])
    const { page, problems, context } = await openEditor(`/invoices/${row.id}`)
    await page.click('[data-preview]')
    await page.waitForSelector('[data-pdf-page-box] canvas')
    assert.equal(await page.locator('[data-pdf-paging]').count(), 0)
    const zoom = () => page.textContent('[data-pdf-zoom]')
    assert.equal(await zoom(), '100%')
    await page.click('[data-pdf-zoom-in]')
    await page.click('[data-pdf-zoom-in]')
    assert.equal(await zoom(), '150%')
    assert.equal(await page.locator('[data-pdf-zoom-in]').isDisabled(), true)
    await page.click('[data-pdf-fit]')
    await page.click('[data-pdf-zoom-out]')
    await page.click('[data-pdf-zoom-out]')
    assert.equal(await zoom(), '50%')
    assert.equal(await page.locator('[data-pdf-zoom-out]').isDisabled(), true)
    await page.keyboard.press('Escape')
    await page.locator('[data-pdf-preview]').waitFor({ state: 'detached' })
    assert.deepEqual(problems.pageErrors, [])
    assert.deepEqual(problems.foreignRequests, [])
    await context.close()
  })

  test('downloading the sent invoice writes the file, stores the same bytes and locks it', async () => {
    const [row] = await sql('SELECT id FROM invoices WHERE invoice_number = ?', [number])
    const { page, context } = await openEditor(`/invoices/${row.id}`)
    await page.click('[data-download]')
    await page.waitForSelector('[data-locked-box]')
    const file = join(host.saveDir, `Invoice_${number}.pdf`)
    assert.equal(existsSync(file), true)
    const [stored] = await sql('SELECT locked_at, pdf_data FROM invoices WHERE id = ?', [row.id])
    assert.ok(stored.locked_at)
    assert.deepEqual(readFileSync(file), Buffer.from(stored.pdf_data, 'base64'))

    // read-only from now on: no save actions, no inputs
    assert.equal(await page.locator('[data-locked-badge]').count(), 1)
    assert.equal(await page.locator('[data-save-draft], [data-send]').count(), 0)
    assert.equal(await page.locator('[data-editable] input').count(), 0)

    // the document's figures add up, its code carries the printed gross, the names print as typed
    const { text, codes } = readPdf(file)
    for (const figure of ['€230.00', '€3.50', '€34.20', '€267.70', 'Zdeněk Dvořák', 'Łódź', 'Hauptstraße']) {
      assert.ok(text.includes(figure), figure)
    }
    assert.equal(
      codes[0],
      `BCD\n002\n1\nSCT\nCOBADEFFXXX\nDvořák Consulting\nDE89370400440532013000\nEUR267.70\n\n\n${number}\n`,
    )

    // a later preview and download use the stored document
    await page.click('[data-preview]')
    await page.waitForSelector('[data-pdf-page-box] canvas')
    rmSync(file)
    await page.click('[data-pdf-download]')
    await waitForFile(file)
    assert.deepEqual(readFileSync(file), Buffer.from(stored.pdf_data, 'base64'))
    await context.close()
  })

  test('a download of a sent invoice with unsaved edits saves them first', async () => {
    const id = await createStored({ number: 'INV-EDIT-1', status: 'sent' })
    const { page, context } = await openEditor(`/invoices/${id}`)
    await page.fill('input[name="referenceNumber"]', 'PO-99')
    await page.click('[data-download]')
    await page.waitForSelector('[data-locked-box]')
    const [row] = await sql('SELECT reference_number, pdf_data FROM invoices WHERE id = ?', [id])
    assert.equal(row.reference_number, 'PO-99')
    const { text } = readPdf(join(host.saveDir, 'Invoice_INV-EDIT-1.pdf'))
    assert.ok(text.includes('PO-99'))
    await context.close()
  })

  test('a stored draft downloads without being locked', async () => {
    const id = await createStored({ number: 'INV-DRAFT-1', status: 'draft' })
    const { page, context } = await openEditor(`/invoices/${id}`)
    await page.click('[data-download]')
    const file = join(host.saveDir, 'Invoice_INV-DRAFT-1.pdf')
    await waitForFile(file)
    const [row] = await sql('SELECT locked_at FROM invoices WHERE id = ?', [id])
    assert.equal(row.locked_at, null)
    assert.equal(await page.locator('[data-save-draft]').count(), 1)
    await context.close()
  })

  test('a long invoice previews page by page', async () => {
    const id = await createStored({ number: 'INV-LONG-1', status: 'draft', itemCount: 40 })
    const { page, context } = await openEditor(`/invoices/${id}`)
    await page.click('[data-preview]')
    await page.waitForSelector('[data-pdf-page-box] canvas')
    assert.equal((await page.textContent('[data-pdf-page]')).trim(), '1 / 2')
    assert.equal(await page.locator('[data-pdf-prev]').isDisabled(), true)
    await page.click('[data-pdf-next]')
    assert.equal((await page.textContent('[data-pdf-page]')).trim(), '2 / 2')
    assert.equal(await page.locator('[data-pdf-next]').isDisabled(), true)
    await context.close()
  })
})

let stored = 0
async function createStored({ number, status, itemCount = 1 }) {
  const now = new Date().toISOString()
  const result = await sql(
    `INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, invoice_date, due_date, total_amount, status,
       currency, created_at, updated_at) VALUES (?, ?, 1, 'Jana Nováková', ?, ?, ?, ?, 'EUR', ?, ?)`,
    [`stored-${++stored}`, number, localDay(), localDay(14), 119 * itemCount, status, now, now],
  )
  for (let p = 1; p <= itemCount; p++) {
    await sql(
      `INSERT INTO invoice_items (uuid, invoice_id, position, description, quantity, unit, unit_price, tax_rate, discount, total)
       VALUES (?, ?, ?, ?, 1, 'hour', 100, 19, 0, 100)`,
      [`stored-${stored}-${p}`, result.lastInsertId, p, `Task ${p}`],
    )
  }
  return result.lastInsertId
}

describe('the invoices list', () => {
  async function rowActions(page, id) {
    const actions = page.locator(`[data-invoice-id="${id}"]`)
    await actions.waitFor()
    return (await actions.locator('[data-action]').evaluateAll((els) => els.map((e) => e.dataset.action)))
  }

  test('offers Edit, Mark as Paid and Delete as the lock and status allow', async () => {
    const draft = await createStored({ number: 'INV-LIST-DRAFT', status: 'draft' })
    const paid = await createStored({ number: 'INV-LIST-PAID', status: 'paid' })
    const locked = await createStored({ number: 'INV-LIST-LOCKED', status: 'sent' })
    await sql("UPDATE invoices SET locked_at = ?, pdf_data = 'JVBERi0=' WHERE id = ?", [new Date().toISOString(), locked])
    const { page, context } = await open('/invoices')
    assert.deepEqual(await rowActions(page, draft), ['edit', 'mark-paid', 'delete'])
    assert.deepEqual(await rowActions(page, paid), ['edit', 'delete'])
    assert.deepEqual(await rowActions(page, locked), ['edit', 'mark-paid'])
    await context.close()
  })

  test('marks an invoice paid with today or yesterday; a locked one keeps its document', async () => {
    const [locked] = await sql("SELECT id, pdf_data FROM invoices WHERE invoice_number = 'INV-LIST-LOCKED'")
    const [draft] = await sql("SELECT id FROM invoices WHERE invoice_number = 'INV-LIST-DRAFT'")
    const { page, context } = await open('/invoices')
    for (const [id, button, day] of [
      [locked.id, null, localDay()],
      [draft.id, '[data-pay-yesterday]', localDay(-1)],
    ]) {
      await page.locator(`[data-invoice-id="${id}"] [data-action="mark-paid"]`).click()
      const date = page.locator('input[name="paymentDate"]')
      await date.waitFor()
      assert.equal(await date.inputValue(), localDay())
      if (button) await page.click(button)
      assert.equal(await date.inputValue(), day)
      await page.click('[data-dialog-confirm]')
      await page.locator(`[data-invoice-id="${id}"] [data-action="mark-paid"]`).waitFor({ state: 'detached' })
      const [row] = await sql('SELECT status, paid_at, locked_at, pdf_data FROM invoices WHERE id = ?', [id])
      assert.equal(row.status, 'paid')
      assert.equal(row.paid_at, day)
    }
    const [after] = await sql('SELECT locked_at, pdf_data FROM invoices WHERE id = ?', [locked.id])
    assert.ok(after.locked_at)
    assert.equal(after.pdf_data, locked.pdf_data)
    await context.close()
  })

  test('deletes an unlocked invoice after confirmation and never offers it for a locked one', async () => {
    const [draft] = await sql("SELECT id FROM invoices WHERE invoice_number = 'INV-LIST-DRAFT'")
    const [locked] = await sql("SELECT id FROM invoices WHERE invoice_number = 'INV-LIST-LOCKED'")
    const { page, context } = await open('/invoices')
    assert.equal(await page.locator(`[data-invoice-id="${locked.id}"] [data-action="delete"]`).count(), 0)
    await page.locator(`[data-invoice-id="${draft.id}"] [data-action="delete"]`).click()
    await page.click('[data-dialog-cancel]')
    assert.equal((await sql('SELECT COUNT(*) AS n FROM invoices WHERE id = ?', [draft.id]))[0].n, 1)
    await page.locator(`[data-invoice-id="${draft.id}"] [data-action="delete"]`).click()
    await page.click('[data-dialog-confirm]')
    await page.locator(`[data-invoice-id="${draft.id}"]`).waitFor({ state: 'detached' })
    assert.equal((await sql('SELECT COUNT(*) AS n FROM invoices WHERE id = ?', [draft.id]))[0].n, 0)
    assert.equal((await sql('SELECT COUNT(*) AS n FROM invoice_items WHERE invoice_id = ?', [draft.id]))[0].n, 0)
    await context.close()
  })

  test('a click on a row opens the invoice; a narrow window shows cards', async () => {
    const [row] = await sql("SELECT id FROM invoices WHERE invoice_number = 'INV-LIST-PAID'")
    const wide = await open('/invoices')
    await wide.page.locator('tr', { hasText: 'INV-LIST-PAID' }).click()
    await wide.page.waitForURL((u) => u.pathname === `/invoices/${row.id}`)
    await wide.context.close()
    const narrow = await open('/invoices', { width: 390, height: 800 })
    const card = narrow.page.locator(`[data-invoice-card][data-invoice-id="${row.id}"]`)
    await card.waitFor()
    assert.match(await card.textContent(), /INV-LIST-PAID[\s\S]*Paid[\s\S]*Jana Nováková[\s\S]*€119\.00/)
    await narrow.context.close()
  })
})
