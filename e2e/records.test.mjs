// The record screens in a real browser over the real core: customers with their protected
// fields, products, the analysis dashboard on a seeded data set and the global search box.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, openPage, recordCspViolations, seedPasswordVault, seedStorage, startDevHost } from './harness.mjs'

const PASSWORD = 'secret1'
// Customers and products belong to Ada; the seeded documents to Dana, so the screens of one
// test never see the rows of the other.
const ADA = { id: 1, name: 'Ada' }
const DANA = { id: 2, name: 'Dana' }

let host, browser, db
before(async () => {
  host = await startDevHost()
  browser = await launchBrowser()
  await seedPasswordVault(host, PASSWORD)
  db = await host.call('bridge:sql.load', { db: 'sqlite:invoice.db' })
  for (const user of [ADA, DANA]) {
    await exec('INSERT INTO users (id, uuid, name, created_at, updated_at, onboarding_completed) VALUES (?, ?, ?, ?, ?, 1)', [
      user.id,
      `user-${user.id}`,
      user.name,
      now(),
      now(),
    ])
  }
})
after(async () => {
  await browser?.close()
  await host?.stop()
})

const now = () => new Date().toISOString()
const exec = (query, values = []) => host.call('bridge:sql.execute', { db, query, values })
const rows = (query, values = []) => host.call('bridge:sql.select', { db, query, values })
const encrypt = (plaintext) => host.call('encrypt_data', { plaintext })

async function open(path, user, { width = 1200 } = {}) {
  const opened = await openPage(browser, host, { width })
  await opened.context.addInitScript(recordCspViolations)
  const { page } = opened
  await seedStorage(page, { user: JSON.stringify(user), isAuthenticated: 'true' })
  await page.goto(host.url + path)
  await page.waitForSelector('[data-app-root][data-chrome="true"]')
  return opened
}

async function assertClean(page, problems) {
  assert.deepEqual(await page.evaluate(() => window.__csp), [])
  assert.deepEqual(problems.pageErrors, [])
  assert.deepEqual(problems.foreignRequests, [])
}

const dialog = (page, marker) => page.locator('[data-dialog-panel]', { has: page.locator(marker) })
const pathOf = (page) => {
  const u = new URL(page.url())
  return u.pathname + u.search
}

describe('customers', () => {
  const row = (page, name) => page.locator('tr[data-row="data"]', { hasText: name })
  const field = (page, name) => dialog(page, '[data-customer-form]').locator(`input[name="customer-${name}"]`)

  test('are created, edited and deleted, with the protected fields stored encrypted and read back', async () => {
    const { page, problems, context } = await open('/customers', ADA)
    await page.waitForSelector('tr[data-row="empty"]')

    await page.click('[data-add-customer]')
    const typed = {
      name: 'Anna Schmidt',
      email: 'anna@example.org',
      phone: '030 1234',
      company_name: 'Schmidt GmbH',
      address: 'Hauptstraße 1',
      postal_code: '10115',
      city: 'Berlin',
      country: 'Deutschland',
    }
    for (const [name, value] of Object.entries(typed)) await field(page, name).fill(value)
    await dialog(page, '[data-customer-form]').locator('[data-dialog-confirm]').click()
    await row(page, 'Anna Schmidt').waitFor()
    assert.match(await row(page, 'Anna Schmidt').innerText(), /anna@example\.org\s+030 1234\s+Berlin/)

    const [stored] = await rows('SELECT * FROM customers WHERE created_by = ?', [ADA.id])
    for (const column of ['name', 'address', 'postal_code', 'city', 'country']) {
      assert.notEqual(stored[column], typed[column], `${column} is stored encrypted`)
      assert.ok(!String(stored[column]).includes(typed[column]), column)
    }
    assert.equal(stored.email, 'anna@example.org')
    assert.equal(stored.vat_number, null)

    await row(page, 'Anna Schmidt').locator('[data-action="edit"]').click()
    assert.equal(await field(page, 'address').inputValue(), 'Hauptstraße 1')
    await field(page, 'city').fill('Hamburg')
    await field(page, 'phone').fill('')
    await dialog(page, '[data-customer-form]').locator('[data-dialog-confirm]').click()
    await row(page, 'Hamburg').waitFor()

    await page.reload()
    await row(page, 'Anna Schmidt').waitFor()
    assert.match(await row(page, 'Anna Schmidt').innerText(), /Hamburg/)
    await row(page, 'Anna Schmidt').locator('[data-action="edit"]').click()
    const readBack = {}
    for (const name of ['name', 'phone', 'company_name', 'vat_number', 'address', 'postal_code', 'city', 'country'])
      readBack[name] = await field(page, name).inputValue()
    assert.deepEqual(readBack, {
      name: 'Anna Schmidt',
      phone: '',
      company_name: 'Schmidt GmbH',
      vat_number: '',
      address: 'Hauptstraße 1',
      postal_code: '10115',
      city: 'Hamburg',
      country: 'Deutschland',
    })
    await dialog(page, '[data-customer-form]').locator('[data-dialog-cancel]').click()
    const [edited] = await rows('SELECT phone, vat_number FROM customers WHERE id = ?', [stored.id])
    assert.deepEqual(edited, { phone: '', vat_number: null })

    // A customer an invoice refers to stays, and the user is told why.
    await exec(
      "INSERT INTO invoices (uuid, invoice_number, user_id, customer_id, customer_name, invoice_date, total_amount, status) VALUES ('inv-a', 'INV-A-1', ?, ?, 'Anna Schmidt', '2025-01-01', 10, 'draft')",
      [ADA.id, stored.id],
    )
    await row(page, 'Anna Schmidt').locator('[data-action="delete"]').click()
    await dialog(page, '[data-delete-confirm]').locator('[data-dialog-confirm]').click()
    const note = page.locator('[role="status"] [data-type="error"]')
    await note.waitFor()
    assert.equal(await note.locator('.snackbar-text').innerText(), 'Cannot delete customer. They have 1 invoice.')
    assert.equal(await row(page, 'Anna Schmidt').count(), 1)

    await exec("DELETE FROM invoices WHERE uuid = 'inv-a'")
    await row(page, 'Anna Schmidt').locator('[data-action="delete"]').click()
    await dialog(page, '[data-delete-confirm]').locator('[data-dialog-confirm]').click()
    await page.waitForSelector('tr[data-row="empty"]')
    assert.deepEqual(await rows('SELECT id FROM customers WHERE created_by = ?', [ADA.id]), [])
    await assertClean(page, problems)
    await context.close()
  })
})

describe('products', () => {
  const row = (page, name) => page.locator('tr[data-row="data"]', { hasText: name })
  const field = (page, name) => dialog(page, '[data-product-form]').locator(`[name="product-${name}"]`)
  const cells = async (page, name) => (await row(page, name).locator('td').allInnerTexts()).map((t) => t.trim())

  test('are created, edited and deleted', async () => {
    const { page, problems, context } = await open('/products', ADA)
    await page.waitForSelector('tr[data-row="empty"]')

    await page.click('[data-add-product]')
    assert.equal(await field(page, 'unit').inputValue(), 'hour')
    assert.equal(await field(page, 'unit_price').inputValue(), '0')
    await field(page, 'name').fill('Consulting')
    await field(page, 'description').fill('On site, per hour')
    await field(page, 'unit_price').fill('12.5')
    await field(page, 'tax_rate').fill('19')
    await dialog(page, '[data-product-form]').locator('[data-dialog-confirm]').click()
    await row(page, 'Consulting').waitFor()
    assert.deepEqual((await cells(page, 'Consulting')).slice(0, 5), ['Consulting', 'On site, per hour', '€12.50', 'h', '19%'])
    const [stored] = await rows('SELECT name, unit_price, unit, tax_rate FROM products WHERE user_id = ?', [ADA.id])
    assert.deepEqual(stored, { name: 'Consulting', unit_price: 12.5, unit: 'hour', tax_rate: 19 })

    await row(page, 'Consulting').locator('[data-action="edit"]').click()
    await field(page, 'unit_price').fill('15')
    await field(page, 'unit').selectOption('flat_rate')
    await dialog(page, '[data-product-form]').locator('[data-dialog-confirm]').click()
    await page.locator('tr[data-row="data"]', { hasText: '€15.00' }).waitFor()
    await page.reload()
    await row(page, 'Consulting').waitFor()
    assert.deepEqual((await cells(page, 'Consulting')).slice(0, 5), ['Consulting', 'On site, per hour', '€15.00', 'Flat Rate', '19%'])

    await row(page, 'Consulting').locator('[data-action="delete"]').click()
    await dialog(page, '[data-delete-confirm]').locator('[data-dialog-confirm]').click()
    await page.waitForSelector('tr[data-row="empty"]')
    assert.deepEqual(await rows('SELECT id FROM products WHERE user_id = ?', [ADA.id]), [])
    await assertClean(page, problems)
    await context.close()
  })
})

describe('dashboard and search on a seeded data set', () => {
  const pad = (n) => String(n).padStart(2, '0')
  const today = new Date()
  const thisMonth = `${today.getFullYear()}-${pad(today.getMonth() + 1)}-01`
  const lastYear = `${today.getFullYear() - 1}-06-15`
  const ids = {}

  before(async () => {
    const customers = [
      ['Anna Schmidt', 'anna@example.org', 'Berlin'],
      ['Bernd Meyer', 'bernd@example.org', 'Köln'],
    ]
    for (const [i, [name, email, city]] of customers.entries()) {
      const r = await exec(
        'INSERT INTO customers (uuid, name, email, city, created_by, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)',
        [`cust-${i}`, await encrypt(name), email, await encrypt(city), DANA.id, now(), now()],
      )
      ids[name] = r.lastInsertId
    }
    // number, customer, date, total, status, created (for the order of the recent lists)
    const invoices = [
      ['INV-D-0001', 'Anna Schmidt', thisMonth, 119, 'paid', '2030-01-01T00:00:01.000Z'],
      ['INV-D-0002', 'Bernd Meyer', thisMonth, 238, 'paid', '2030-01-01T00:00:02.000Z'],
      ['INV-D-0003', 'Anna Schmidt', thisMonth, 100, 'sent', '2030-01-01T00:00:03.000Z'],
      ['INV-D-0004', 'Bernd Meyer', thisMonth, 50, 'draft', '2030-01-01T00:00:04.000Z'],
      ['INV-D-0005', 'Bernd Meyer', lastYear, 1000, 'paid', '2030-01-01T00:00:05.000Z'],
    ]
    for (const [number, customer, date, total, status, created] of invoices) {
      const r = await exec(
        'INSERT INTO invoices (uuid, invoice_number, user_id, customer_id, customer_name, invoice_date, total_amount, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
        [`uuid-${number}`, number, DANA.id, ids[customer], customer, date, total, status, created, created],
      )
      ids[number] = r.lastInsertId
    }
    for (const [i, status] of ['accepted', 'sent', 'rejected'].entries()) {
      await exec(
        'INSERT INTO quotes (uuid, quote_number, user_id, customer_id, customer_name, quote_date, total_amount, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
        [`quote-${i}`, `A-D-000${i + 1}`, DANA.id, ids['Anna Schmidt'], 'Anna Schmidt', thisMonth, 80, status, now(), now()],
      )
    }
  })

  const value = (page, key) => page.locator(`[data-figure="${key}"] [data-value]`).innerText()
  const figures = async (page) => ({
    revenue: await value(page, 'total_revenue'),
    open: await value(page, 'open_invoices'),
    openCount: await page.locator('[data-figure="open_invoices"] [data-detail]').innerText(),
    customers: await value(page, 'customers'),
    conversion: await value(page, 'quote_conversion'),
  })
  const drawn = (page, chart) =>
    page.waitForFunction((c) => {
      const canvas = document.querySelector(`[data-chart="${c}"] canvas`)
      return !!canvas && canvas.width > 0 && canvas.height > 0
    }, chart)

  test('the dashboard shows the figures of the chosen range and draws both charts', async () => {
    const { page, problems, context } = await open('/analysis', DANA)
    await page.waitForSelector('[data-stats]')
    assert.deepEqual(await figures(page), {
      revenue: '€357.00',
      open: '€100.00',
      openCount: '1 invoice',
      customers: '2',
      conversion: '33.3%',
    })
    assert.deepEqual(
      (await page.locator('[data-top-customer]').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()),
      ['1 Bernd Meyer €238.00', '2 Anna Schmidt €119.00'],
    )
    assert.deepEqual(
      (await page.locator('[data-card="recent-invoices"] [data-recent-id] .font-mono').allInnerTexts()),
      ['INV-D-0004', 'INV-D-0003', 'INV-D-0002', 'INV-D-0001'],
    )
    await drawn(page, 'status')
    await drawn(page, 'trend')

    await page.selectOption('[data-range]', 'all_time')
    await page.waitForFunction(() => document.querySelector('[data-figure="total_revenue"] [data-value]')?.textContent?.includes('1,357.00'))
    assert.equal((await figures(page)).conversion, '33.3%')
    await page.click('[data-card="trend"] [data-mode="count"]')
    await page.waitForSelector('[data-chart="trend"][data-mode="count"]')
    await drawn(page, 'trend')

    await page.locator(`[data-card="recent-invoices"] [data-recent-id="${ids['INV-D-0005']}"]`).click()
    await page.waitForURL((u) => u.pathname === `/invoices/${ids['INV-D-0005']}`)
    await assertClean(page, problems)
    await context.close()
  })

  test('the search box finds a customer and an invoice and opens them', async () => {
    const { page, problems, context } = await open('/', DANA)
    const input = page.locator('[data-search-input]')

    await page.locator('[data-main]').click()
    await page.keyboard.press('Control+k')
    assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute('data-search-input')), true)
    await page.keyboard.type('anna')
    await page.waitForSelector('[data-search-panel] [data-result="customer"]')
    const titles = await page.locator('[data-search-panel] [data-result] p.truncate.text-sm').allInnerTexts()
    assert.equal(titles[0], 'Anna Schmidt')
    assert.ok(titles.includes('INV-D-0001'), titles.join())
    await page.locator('[data-search-panel] [data-result="customer"]').first().click()
    await page.waitForURL((u) => u.pathname === '/customers' && u.searchParams.get('highlight') === String(ids['Anna Schmidt']))
    const marked = page.locator('tr[data-row="data"][data-highlighted="true"]')
    await marked.waitFor()
    assert.match(await marked.innerText(), /Anna Schmidt/)
    await page.waitForURL((u) => u.pathname === '/customers' && u.search === '')
    assert.equal(await marked.count(), 1)
    assert.equal(await input.inputValue(), '')

    await input.fill('INV-D-0003')
    await page.waitForSelector('[data-search-panel] [data-result="invoice"]')
    await input.press('ArrowDown')
    await input.press('Enter')
    await page.waitForURL((u) => u.pathname === `/invoices/${ids['INV-D-0003']}`)
    assert.equal(pathOf(page), `/invoices/${ids['INV-D-0003']}`)
    await page.waitForSelector('[data-view="NewInvoiceView"]')
    // The panel fades out (75 ms) and may still be leaving when the editor is there.
    await page.waitForSelector('[data-search-panel]', { state: 'detached' })
    await assertClean(page, problems)
    await context.close()
  })
})
