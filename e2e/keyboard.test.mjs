// The editors worked from the keyboard alone, key by key: the customer search and the product
// suggestions move their highlight with the arrow keys, Enter or Tab takes it, Escape closes the
// list, and what was picked is what is stored.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { useSeededHost } from './harness.mjs'

const seeded = useSeededHost({ seed })
const sql = (...args) => seeded.sql(...args)
const now = () => new Date().toISOString()

const CUSTOMERS = [
  { name: 'Jana Nováková', city: 'Brno' },
  { name: 'Jan Novotný', city: 'Praha' },
]

async function seed() {
  for (const [n, c] of CUSTOMERS.entries()) {
    const [name, city] = await Promise.all([c.name, c.city].map((plaintext) => seeded.host.call('encrypt_data', { plaintext })))
    await sql('INSERT INTO customers (uuid, name, city, created_by, created_at, updated_at) VALUES (?, ?, ?, 1, ?, ?)', [
      `c-${n}`,
      name,
      city,
      now(),
      now(),
    ])
  }
  for (const [uuid, name, price, unit] of [
    ['p-1', 'Workshop', 480, 'flat_rate'],
    ['p-2', 'Workshop materials', 35, 'piece'],
  ])
    await sql(
      'INSERT INTO products (uuid, user_id, name, unit_price, unit, tax_rate, created_at, updated_at) VALUES (?, 1, ?, ?, ?, 7, ?, ?)',
      [uuid, name, price, unit, now(), now()],
    )
}

// What has focus, by its name, its field or its marker.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement
    if (!el || el === document.body) return 'body'
    const mark = [...el.attributes].find((a) => a.name.startsWith('data-') && !/^data-(v-|variant)/.test(a.name))
    return el.getAttribute('name') ?? (mark ? `${mark.name}${mark.value ? `=${mark.value}` : ''}` : el.tagName)
  })
// The entries of the open list and which one is highlighted, as assistive technology learns it.
const highlighted = (page, field) =>
  page.evaluate((field) => {
    const input = document.querySelector(field)
    const id = input.getAttribute('aria-activedescendant')
    return { expanded: input.getAttribute('aria-expanded'), option: id ? document.getElementById(id)?.textContent.trim() : null }
  }, field)

const CUSTOMER = 'input[name="customer"]'
const DESCRIPTION = '[data-item] input[role="combobox"]'

for (const [kind, view, table, take] of [
  ['invoice', 'NewInvoiceView', 'invoices', 'Enter'],
  ['quote', 'NewQuoteView', 'quotes', 'Tab'],
]) {
  test(`a new ${kind} gets its customer and its product from the keyboard, taken with ${take}`, async () => {
    const { page, context, problems } = await seeded.open(`/${table}/new`)
    await page.waitForSelector(`[data-view="${view}"] ${CUSTOMER}`)

    await page.focus(CUSTOMER)
    await page.keyboard.type('Jan', { delay: 20 })
    await page.waitForSelector('[data-customer-result]:nth-child(2)')
    assert.deepEqual(await highlighted(page, CUSTOMER), { expanded: 'true', option: null })
    // Escape closes the list and keeps the text; the next lookup opens it again.
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-customer-results]', { state: 'detached' })
    assert.equal(await page.inputValue(CUSTOMER), 'Jan')
    await page.keyboard.press('Backspace')
    await page.keyboard.type('n', { delay: 20 })
    await page.waitForSelector('[data-customer-result]:nth-child(2)')
    for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp']) await page.keyboard.press(key)
    assert.deepEqual(await highlighted(page, CUSTOMER), { expanded: 'true', option: 'Jan NovotnýPraha' })
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press(take)
    await page.waitForSelector('[data-chosen-customer]')
    assert.match(await page.textContent('[data-chosen-customer]'), /Jana Nováková/)
    assert.equal(await page.inputValue('input[name="customerCity"]'), 'Brno')
    // Enter leaves focus where the search was; Tab goes on to the next field, the customer's name.
    assert.equal(await focused(page), take === 'Enter' ? 'data-clear-customer' : 'customerName')

    await page.focus('[data-add-item]')
    await page.keyboard.press('Enter')
    await page.focus(DESCRIPTION)
    await page.keyboard.type('work', { delay: 20 })
    await page.waitForSelector('[data-suggestion]:nth-child(2)')
    for (const key of ['ArrowDown', 'ArrowDown', 'ArrowUp']) await page.keyboard.press(key)
    assert.deepEqual(await highlighted(page, DESCRIPTION), { expanded: 'true', option: 'Workshop€480.00/ Flat Rate' })
    await page.keyboard.press(take)
    await page.waitForSelector('[data-suggestion-list]', { state: 'detached' })
    assert.equal(await page.inputValue(DESCRIPTION), 'Workshop')
    assert.equal(await page.inputValue('[data-item] [data-field="unit"]'), 'flat_rate')
    // Enter keeps focus in the description; Tab goes on to the quantity.
    assert.equal(await focused(page), take === 'Enter' ? 'INPUT' : 'data-field=quantity')

    await page.focus('[data-save-draft]')
    await page.keyboard.press('Enter')
    await page.waitForURL((u) => u.pathname === `/${table}`)
    const item = table === 'invoices' ? 'invoice_items' : 'quote_items'
    const key = table === 'invoices' ? 'invoice_id' : 'quote_id'
    const [row] = await sql(
      `SELECT d.customer_id, d.total_amount, i.description, i.unit, i.unit_price, i.tax_rate
         FROM ${table} d JOIN ${item} i ON i.${key} = d.id ORDER BY d.id DESC LIMIT 1`,
    )
    const [jana] = await sql("SELECT id FROM customers WHERE uuid = 'c-0'")
    assert.deepEqual(row, {
      customer_id: jana.id,
      total_amount: 513.6,
      description: 'Workshop',
      unit: 'flat_rate',
      unit_price: 480,
      tax_rate: 7,
    })
    assert.deepEqual(problems.pageErrors, [])
    await context.close()
  })
}
