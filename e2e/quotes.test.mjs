// Quotes as a user writes them, in a real browser over the real core: the editor with two tax
// rates and a discount, the preview, the download, the customer's answer, the conversion into
// a draft invoice and the deletion.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchBrowser, localDay, openSignedIn, pathOf, seedUserAndCompany, startDevHost, waitForFile } from './harness.mjs'

const PASSWORD = 'secret1'
const USER = { id: 1, name: 'Ada Lovelace' }
const year = new Date().getFullYear()

let host, browser, sql, customerId

const encrypt = (plaintext) => host.call('encrypt_data', { plaintext })

// What onboarding and an unlock leave behind: a password vault, the data key in the core, one
// user, the company's details (with an IBAN, which a quote never turns into a payment code), a
// customer and one invoice of this year, so that a conversion has to take the next number.
async function prepareCore() {
  ;({ sql } = await seedUserAndCompany(host, { password: PASSWORD, userName: USER.name, iban: 'DE89 3704 0044 0532 0130 00' }))
  const now = new Date().toISOString()
  const customer = await sql(
    `INSERT INTO customers (uuid, name, email, company_name, address, postal_code, city, country, created_by, created_at, updated_at)
     VALUES ('customer-1', ?, 'z@example.cz', 'ZD s.r.o.', ?, ?, ?, ?, 1, ?, ?)`,
    [await encrypt('Zdeněk Dvořák'), await encrypt('ul. Piotrkowska 12'), await encrypt('90-001'), await encrypt('Łódź'), await encrypt('Poland'), now, now],
  )
  customerId = customer.lastInsertId
  await sql(
    `INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, invoice_date, total_amount, status, currency, created_at, updated_at)
     VALUES ('invoice-1', ?, 1, 'Earlier', ?, 10, 'paid', 'EUR', ?, ?)`,
    [`INV-${year}-0001`, localDay(), now, now],
  )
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

const usDate = (text) => {
  const [y, m, d] = text.split('-').map(Number)
  return `${m}/${d}/${y}`
}

const open = (path, size) => openSignedIn(browser, host, USER, path, size)

async function openEditor(path) {
  const opened = await open(path)
  await opened.page.waitForSelector('[data-view="NewQuoteView"] [data-items-card]')
  await opened.page.waitForFunction(() => document.querySelector('input[name="quoteNumber"]')?.value)
  return opened
}

function readPdf(file) {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-quote-'))
  try {
    const text = execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' })
    execFileSync('pdfimages', ['-png', file, join(dir, 'img')])
    return { text, images: readdirSync(dir).length }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

const ITEMS = [
  ['Consulting', 2, 100, 19, 10],
  ['Handbook', 1, 50, 7, 0],
]

describe('a quote from writing to invoice', () => {
  let number, quoteId

  test('the editor writes a quote with two tax rates and a discount and saves it as sent', async () => {
    const { page, problems, context } = await openEditor('/quotes/new')
    number = await page.inputValue('input[name="quoteNumber"]')
    assert.equal(number, `A-${year}-0001`)
    assert.equal(await page.inputValue('input[name="quoteDate"]'), localDay())
    assert.equal(await page.inputValue('input[name="validUntil"]'), localDay(30))
    assert.match(await page.inputValue('textarea[name="footerText"]'), /\{valid_until\}[\s\S]*\{contact_person\}/)

    const rows = page.locator('[data-item]')
    for (const [i, [description, quantity, price, tax, discount]] of ITEMS.entries()) {
      await page.click('[data-add-item]')
      const row = rows.nth(i)
      await row.locator('[data-product-suggestions] input').fill(description)
      await row.locator('[data-field="quantity"]').fill(String(quantity))
      await row.locator('[data-field="unitPrice"]').fill(String(price))
      await row.locator('[data-field="taxRate"]').fill(String(tax))
      await row.locator('[data-field="discount"]').fill(String(discount))
    }
    // no customer chosen yet: nothing can be saved
    assert.equal(await page.locator('[data-send]').isDisabled(), true)
    await page.fill('input[name="customer"]', 'Zd')
    await page.locator('[data-customer-result]', { hasText: 'ZD s.r.o. • Łódź' }).click()
    assert.equal(await page.inputValue('input[name="customerCity"]'), 'Łódź')

    const taxLines = await page.locator('[data-tax-line]').allTextContents()
    assert.deepEqual(taxLines.map((l) => l.trim()), ['Tax Amount 7%: €3.50', 'Tax Amount 19%: €34.20'])
    assert.equal((await page.textContent('[data-net-total]')).trim(), 'Net Total: €230.00')
    assert.equal((await page.textContent('[data-gross-total]')).trim(), 'Gross Total: €267.70')

    await page.click('[data-send]')
    await page.waitForURL((u) => u.pathname === '/quotes')
    const [row] = await sql('SELECT * FROM quotes WHERE quote_number = ?', [number])
    quoteId = row.id
    assert.equal(row.status, 'sent')
    assert.equal(row.total_amount, 267.7)
    assert.equal(row.customer_id, customerId)
    assert.equal(row.customer_name, 'Zdeněk Dvořák')
    assert.equal(row.valid_until, localDay(30))
    const items = await sql('SELECT * FROM quote_items WHERE quote_id = ? ORDER BY position', [row.id])
    assert.deepEqual(
      items.map((i) => [i.description, i.quantity, i.unit_price, i.tax_rate, i.discount, i.total]),
      [
        ['Consulting', 2, 100, 19, 10, 180],
        ['Handbook', 1, 50, 7, 0, 50],
      ],
    )
    const listed = page.locator('tr', { hasText: number })
    await listed.waitFor()
    assert.match(await listed.textContent(), /Zdeněk Dvořák[\s\S]*€267\.70[\s\S]*Sent/)
    assert.deepEqual(problems.pageErrors, [])
    await context.close()
  })

  test('the preview shows the stored quote', async () => {
    const { page, problems, context } = await openEditor(`/quotes/${quoteId}`)
    assert.equal((await page.textContent('[data-status-badge]')).trim(), 'Sent')
    await page.click('[data-preview]')
    await page.waitForSelector('[data-pdf-page-box] canvas')
    await page.keyboard.press('Escape')
    await page.locator('[data-pdf-preview]').waitFor({ state: 'detached' })
    assert.deepEqual(problems.pageErrors, [])
    assert.deepEqual(problems.foreignRequests, [])
    await context.close()
  })

  test('the download writes the quote document into the chosen folder and stores nothing', async () => {
    const [before] = await sql('SELECT updated_at, pdf_data FROM quotes WHERE id = ?', [quoteId])
    const { page, context } = await openEditor(`/quotes/${quoteId}`)
    await page.click('[data-download]')
    const file = join(host.saveDir, `Quote_${number}.pdf`)
    await waitForFile(file)
    const { text, images } = readPdf(file)
    for (const figure of [
      `Quote Nr. ${number}`,
      '€230.00',
      '€3.50',
      '€34.20',
      '€267.70',
      'Zdeněk Dvořák',
      'Łódź',
      `This quote is valid until ${usDate(localDay(30))}.`,
      'Ada L.',
      'Thank you for considering our offer!',
    ]) {
      assert.ok(text.includes(figure), figure)
    }
    assert.ok(!text.includes('{valid_until}'))
    // no payment code on a quote, although the company has an IBAN
    assert.equal(images, 0)
    const [after] = await sql('SELECT updated_at, pdf_data FROM quotes WHERE id = ?', [quoteId])
    assert.deepEqual(after, before)
    await context.close()
  })

  test('the list shows expiry from the day after the valid-until date', async () => {
    const now = new Date().toISOString()
    for (const [suffix, validUntil] of [['PAST', localDay(-1)], ['TODAY', localDay()]]) {
      await sql(
        `INSERT INTO quotes (uuid, quote_number, user_id, customer_id, customer_name, quote_date, valid_until, total_amount, status, currency, created_at, updated_at)
         VALUES (?, ?, 1, ?, 'Jana Nováková', ?, ?, 100, 'sent', 'CHF', ?, ?)`,
        [`quote-${suffix}`, `A-${suffix}`, customerId, localDay(-40), validUntil, now, now],
      )
    }
    const { page, context } = await open('/quotes')
    const row = (n) => page.locator('tr', { hasText: n })
    await row('A-PAST').waitFor()
    assert.equal((await row('A-PAST').locator('[data-status-badge]').textContent()).trim(), 'Expired')
    assert.match(await row('A-PAST').textContent(), /CHF\s100\.00/)
    assert.equal((await row('A-TODAY').locator('[data-status-badge]').textContent()).trim(), 'Sent')
    // an expired sent quote can still be answered
    const actions = await row('A-PAST').locator('[data-action]').evaluateAll((els) => els.map((e) => e.dataset.action))
    assert.deepEqual(actions, ['edit', 'accept', 'reject', 'delete'])
    await context.close()

    const narrow = await open('/quotes', { width: 390, height: 800 })
    const card = narrow.page.locator('[data-quote-card]', { hasText: 'A-PAST' })
    await card.waitFor()
    assert.match(await card.textContent(), /A-PAST[\s\S]*Expired[\s\S]*Jana Nováková[\s\S]*Valid Until: /)
    assert.match(await card.locator('[data-valid-until]').getAttribute('class'), /text-warning/)
    await narrow.context.close()
  })

  test('marked accepted in the list, the quote converts into a draft invoice with the next number and the same items', async () => {
    const { page, context } = await open('/quotes')
    const actions = page.locator(`[data-quote-id="${quoteId}"]`)
    await actions.locator('[data-action="accept"]').click()
    await actions.locator('[data-action="convert"]').waitFor()
    assert.equal((await sql('SELECT status FROM quotes WHERE id = ?', [quoteId]))[0].status, 'accepted')
    await actions.locator('[data-action="convert"]').click()
    await page.waitForURL((u) => /^\/invoices\/\d+$/.test(u.pathname))
    const invoiceId = Number(pathOf(page).split('/').pop())
    await page.waitForFunction(() => document.querySelector('input[name="invoiceNumber"]')?.value)
    assert.equal(await page.inputValue('input[name="invoiceNumber"]'), `INV-${year}-0002`)
    assert.equal((await page.textContent('[data-gross-total]')).trim(), 'Gross Total: €267.70')

    const [invoice] = await sql('SELECT * FROM invoices WHERE id = ?', [invoiceId])
    assert.equal(invoice.status, 'draft')
    assert.equal(invoice.invoice_number, `INV-${year}-0002`)
    assert.equal(invoice.invoice_date, localDay())
    assert.equal(invoice.customer_id, customerId)
    assert.equal(invoice.total_amount, 267.7)
    // it reads as a new invoice: the invoice texts and a due date after the payment term
    assert.equal(invoice.due_date, localDay(14))
    assert.match(invoice.header_text, /^Thank you for your order[\s\S]*invoice you for the following services:$/)
    assert.match(invoice.footer_text, /The invoice amount is due by \{due_date\}\./)
    assert.equal(await page.inputValue('input[name="dueDate"]'), localDay(14))
    const file = join(host.saveDir, `Invoice_INV-${year}-0002.pdf`)
    await page.click('[data-download]')
    await waitForFile(file)
    const { text } = readPdf(file)
    assert.match(text, /We hereby invoice you for the following services:/)
    assert.ok(text.includes(`The invoice amount is due by ${usDate(localDay(14))}.`), text)
    assert.doesNotMatch(text, /quote/i)
    const items = await sql('SELECT * FROM invoice_items WHERE invoice_id = ? ORDER BY position', [invoiceId])
    assert.deepEqual(
      items.map((i) => [i.position, i.description, i.quantity, i.unit, i.unit_price, i.tax_rate, i.discount, i.total]),
      [
        [1, 'Consulting', 2, 'hour', 100, 19, 10, 180],
        [2, 'Handbook', 1, 'hour', 50, 7, 0, 50],
      ],
    )
    assert.equal((await sql('SELECT status FROM quotes WHERE id = ?', [quoteId]))[0].status, 'accepted')
    await context.close()
  })

  test('converting again from the editor gives a second invoice', async () => {
    const { page, context } = await openEditor(`/quotes/${quoteId}`)
    assert.equal((await page.textContent('[data-status-badge]')).trim(), 'Accepted')
    await page.click('[data-convert]')
    await page.waitForURL((u) => /^\/invoices\/\d+$/.test(u.pathname))
    await page.locator('[role="status"]', { hasText: 'Invoice created from the quote' }).waitFor()
    const numbers = await sql("SELECT invoice_number FROM invoices WHERE customer_name = 'Zdeněk Dvořák' ORDER BY id")
    assert.deepEqual(numbers.map((n) => n.invoice_number), [`INV-${year}-0002`, `INV-${year}-0003`])
    await context.close()
  })

  test('deleting asks first, then removes the quote and its items and leaves the invoices', async () => {
    const { page, context } = await open('/quotes')
    const actions = page.locator(`[data-quote-id="${quoteId}"]`)
    await actions.locator('[data-action="delete"]').click()
    await page.click('[data-dialog-cancel]')
    assert.equal((await sql('SELECT COUNT(*) AS n FROM quotes WHERE id = ?', [quoteId]))[0].n, 1)
    await actions.locator('[data-action="delete"]').click()
    await page.click('[data-dialog-confirm]')
    await actions.waitFor({ state: 'detached' })
    assert.equal((await sql('SELECT COUNT(*) AS n FROM quotes WHERE id = ?', [quoteId]))[0].n, 0)
    assert.equal((await sql('SELECT COUNT(*) AS n FROM quote_items WHERE quote_id = ?', [quoteId]))[0].n, 0)
    assert.equal((await sql("SELECT COUNT(*) AS n FROM invoices WHERE customer_name = 'Zdeněk Dvořák'"))[0].n, 2)
    await context.close()
  })
})
