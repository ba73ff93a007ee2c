// An open dialog or sheet owns the keyboard: focus moves into it, Tab and Shift+Tab stay inside
// it, nothing behind it can be reached, Escape closes it as its cancel does, and focus goes back
// to what opened it.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { localDay, useSeededHost } from './harness.mjs'

const seeded = useSeededHost({ seed })
const sql = (...args) => seeded.sql(...args)
const now = () => new Date().toISOString()

const CUSTOMERS = [
  { name: 'Jana Nováková', email: 'jana@example.cz' },
  { name: 'Ole Hansen', email: 'ole@example.no' },
]

async function seed() {
  for (const [n, c] of CUSTOMERS.entries()) {
    const [name, email] = await Promise.all([c.name, c.email].map((plaintext) => seeded.host.call('encrypt_data', { plaintext })))
    await sql('INSERT INTO customers (uuid, name, email, created_by, created_at, updated_at) VALUES (?, ?, ?, 1, ?, ?)', [
      `c-${n}`,
      name,
      email,
      now(),
      now(),
    ])
  }
  const r = await sql(
    `INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, invoice_date, total_amount, status, currency,
       created_at, updated_at)
     VALUES ('i-1', 'INV-2026-0001', 1, 'Jana Nováková', ?, 119, 'draft', 'EUR', ?, ?)`,
    [localDay(), now(), now()],
  )
  await sql(
    `INSERT INTO invoice_items (uuid, invoice_id, position, description, quantity, unit, unit_price, tax_rate, discount, total)
     VALUES ('i-1-1', ?, 1, 'Work', 1, 'hour', 100, 19, 0, 100)`,
    [r.lastInsertId],
  )
  // Unlocking with the password is enabled, so that the settings offer to change it.
  const store = await seeded.host.call('bridge:store.load', { path: 'settings.json' })
  await seeded.host.call('bridge:store.set', { rid: store, key: 'enabled_auth_modes', value: ['password'] })
  await seeded.host.call('bridge:store.set', { rid: store, key: 'vault_initialized', value: true })
}

// What has focus: its marker attributes, and whether it lies inside the given overlay.
const focused = (page, within) =>
  page.evaluate((within) => {
    const el = document.activeElement
    const marks = el ? [...el.attributes].filter((a) => (a.name.startsWith('data-') && !/^data-(v-|variant|empty)/.test(a.name)) || a.name === 'name') : []
    return {
      inside: !!el && !!el.closest(within),
      mark: marks.map((a) => (a.value ? `${a.name}=${a.value}` : a.name)).join(' ') || el?.tagName,
    }
  }, within)

// Tabs through the overlay one stop more than a full round and answers the stops in order;
// every stop must lie inside it.
async function tabRound(page, within, key = 'Tab') {
  const stops = [(await focused(page, within)).mark]
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press(key)
    const f = await focused(page, within)
    assert.ok(f.inside, `${key} left the overlay for ${f.mark} after ${stops.join(' > ')}`)
    if (f.mark === stops[0]) return stops
    stops.push(f.mark)
  }
  throw new Error(`${key} never came back to ${stops[0]}: ${stops.join(' > ')}`)
}

// Whether anything outside the overlay can still be focused or hit.
const outsideReachable = (page, within) =>
  page.evaluate((within) => {
    const live = [...document.querySelectorAll('button, a[href], input, select, textarea')].filter(
      (el) => !el.closest(within) && !el.closest('[inert]'),
    )
    return live.map((el) => el.outerHTML.slice(0, 80))
  }, within)

const storedCustomers = () => sql('SELECT id, name, email, company_name, updated_at FROM customers ORDER BY id')

describe('the customer dialog', () => {
  for (const [locale, title] of [
    ['en', 'Add Customer'],
    ['de', 'Kunde hinzufügen'],
  ]) {
    test(`owns the keyboard while open, and typing in it changes no customer behind it (${locale})`, async () => {
      const before = await storedCustomers()
      const { page, context, problems } = await seeded.open('/customers', { locale })
      await page.waitForSelector('tr[data-row="data"] [data-action="edit"]')
      await page.focus('[data-add-customer]')
      await page.keyboard.press('Enter')
      const panel = '[data-dialog-panel]'
      await page.locator(panel, { hasText: title }).waitFor()
      assert.deepEqual(await focused(page, panel), { inside: true, mark: 'name=customer-name' })
      assert.deepEqual(await outsideReachable(page, '[data-dialog-root]'), [])

      // Forward and back, the same stops, all in the dialog: its fields, then Cancel and Save.
      const forward = await tabRound(page, panel)
      assert.equal(forward[0], 'name=customer-name')
      assert.deepEqual(forward.slice(-2), ['data-dialog-cancel', 'data-dialog-confirm'])
      const backward = await tabRound(page, panel, 'Shift+Tab')
      assert.deepEqual(backward, [forward[0], ...forward.slice(1).reverse()])

      // As the user did: a name, three Tabs and more typing with spaces land in the dialog's own fields.
      await page.keyboard.type('Neu Kunde')
      for (let i = 0; i < 3; i++) await page.keyboard.press('Tab')
      await page.keyboard.type('neu kunde gmbh ')
      assert.equal(await page.locator(panel).count(), 1)
      assert.equal(await page.inputValue('input[name="customer-name"]'), 'Neu Kunde')
      assert.equal(await page.inputValue(`input[name="${(await focused(page, panel)).mark.replace('name=', '')}"]`), 'neu kunde gmbh ')

      // A click where a row's Edit button shows hits the scrim, which cancels; no other customer opens.
      const edit = await page.locator('tr[data-row="data"] [data-action="edit"]').first().boundingBox()
      await page.mouse.click(edit.x + edit.width / 2, edit.y + edit.height / 2)
      await page.locator(panel).waitFor({ state: 'detached' })
      assert.deepEqual(await focused(page, 'body'), { inside: true, mark: 'data-add-customer' })
      assert.deepEqual(await storedCustomers(), before)
      assert.deepEqual(problems.pageErrors, [])
      await context.close()
    })
  }

  test('a confirmation opened from a row takes focus on its first button and gives it back to that row', async () => {
    const { page, context } = await seeded.open('/customers')
    const remove = page.locator('tr[data-row="data"] [data-action="delete"]').nth(1)
    await remove.focus()
    await page.keyboard.press('Enter')
    const panel = '[data-dialog-panel]'
    await page.locator(panel, { has: page.locator('[data-delete-confirm]') }).waitFor()
    assert.deepEqual(await focused(page, panel), { inside: true, mark: 'data-dialog-cancel' })
    assert.deepEqual(await tabRound(page, panel), ['data-dialog-cancel', 'data-dialog-confirm'])
    await page.keyboard.press('Enter')
    await page.locator(panel).waitFor({ state: 'detached' })
    assert.equal(await remove.evaluate((el) => el === document.activeElement), true)
    assert.equal((await storedCustomers()).length, CUSTOMERS.length)
    await context.close()
  })
})

test('the document preview owns the keyboard and Escape gives focus back to its button', async () => {
  const [invoice] = await sql("SELECT id FROM invoices WHERE uuid = 'i-1'")
  const { page, context } = await seeded.open(`/invoices/${invoice.id}`)
  await page.waitForSelector('[data-item]')
  await page.focus('[data-preview]')
  await page.keyboard.press('Enter')
  await page.waitForSelector('[data-pdf-page-box] canvas')
  const panel = '[data-dialog-panel]'
  const f = await focused(page, panel)
  assert.ok(f.inside, f.mark)
  assert.deepEqual(await outsideReachable(page, '[data-dialog-root]'), [])
  const stops = await tabRound(page, panel)
  assert.ok(stops.includes('data-pdf-download') && stops.includes('data-pdf-close'), stops.join(' > '))
  await page.keyboard.press('Escape')
  await page.locator('[data-pdf-preview]').waitFor({ state: 'detached' })
  assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute('data-preview')), true)
  await context.close()
})

test('the More sheet of a narrow window owns the keyboard until it closes', async () => {
  const { page, context } = await seeded.open('/customers', { width: 420, height: 800 })
  await page.focus('[data-tab="more"]')
  await page.keyboard.press('Enter')
  await page.waitForSelector('[data-more-sheet]')
  const sheet = '[data-more-sheet]'
  assert.deepEqual(await focused(page, sheet), { inside: true, mark: 'data-more=products' })
  assert.deepEqual(await tabRound(page, sheet), ['data-more=products', 'data-more=analysis', 'data-more=settings'])
  assert.deepEqual(await outsideReachable(page, '[data-more-root]'), [])
  await page.click('[data-more-scrim]', { position: { x: 20, y: 20 } })
  await page.locator(sheet).waitFor({ state: 'detached' })
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-tab')), 'more')
  await context.close()
})

describe('Escape closes each dialog as its cancel does', () => {
  const invoiceId = async () => (await sql("SELECT id FROM invoices WHERE uuid = 'i-1'"))[0].id
  const passwordVault = () => readFileSync(join(seeded.host.dataDir, 'vault-password.hold'))
  for (const c of [
    {
      name: 'Add Customer',
      path: '/customers',
      opener: '[data-add-customer]',
      panel: '[data-dialog-panel]',
      async fill(page) {
        await page.keyboard.type('Neu Kunde')
      },
      kept: storedCustomers,
    },
    {
      name: 'the question before a customer is deleted',
      path: '/customers',
      opener: 'tr[data-row="data"] [data-action="delete"]',
      panel: '[data-dialog-panel]',
      kept: storedCustomers,
    },
    {
      name: 'the question about unsaved changes',
      path: async () => `/invoices/${await invoiceId()}`,
      before: async (page) => {
        await page.waitForSelector('[data-item]')
        await page.focus('input[name="customerCity"]')
        await page.keyboard.type('Brno')
      },
      opener: '[data-nav="home"]',
      panel: '[data-dialog-panel]',
      async after(page, path) {
        assert.equal(new URL(page.url()).pathname, path)
        assert.equal(await page.inputValue('input[name="customerCity"]'), 'Brno')
      },
    },
    {
      name: 'the password change',
      path: '/settings',
      opener: '[data-test="change-password"]',
      panel: '[data-dialog-panel]',
      async fill(page) {
        await page.keyboard.type('secret1')
        await page.keyboard.press('Tab')
        await page.keyboard.type('secret2')
      },
      kept: passwordVault,
    },
    {
      name: 'the More sheet',
      path: '/customers',
      width: 420,
      opener: '[data-tab="more"]',
      panel: '[data-more-sheet]',
    },
  ]) {
    test(c.name, async () => {
      const path = typeof c.path === 'function' ? await c.path() : c.path
      const before = await c.kept?.()
      const { page, context, problems } = await seeded.open(path, c.width ? { width: c.width, height: 800 } : undefined)
      await page.waitForSelector(c.opener)
      await c.before?.(page)
      const opener = page.locator(c.opener).first()
      await opener.focus()
      await page.keyboard.press('Enter')
      await page.waitForSelector(c.panel)
      await c.fill?.(page)
      assert.ok((await focused(page, c.panel)).inside)
      await page.keyboard.press('Escape')
      await page.locator(c.panel).waitFor({ state: 'detached' })
      assert.equal(await opener.evaluate((el) => el === document.activeElement), true)
      if (c.kept) assert.deepEqual(await c.kept(), before)
      await c.after?.(page, path)
      assert.deepEqual(problems.pageErrors, [])
      await context.close()
    })
  }
})
