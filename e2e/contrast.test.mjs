// Text reads in both themes as the screens draw it: axe-core's colour-contrast rule (WCAG 2.1
// AA: 4.5 : 1, 3 : 1 for large text) finds nothing on the screens that show every kind of text
// colour, status badges, notices, links, field messages and the tab bar among them.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { localDay, openPage, seedStorage, useSeededHost } from './harness.mjs'

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')
const seeded = useSeededHost({ seed })
const sql = (...args) => seeded.sql(...args)
const now = () => new Date().toISOString()
const ids = {}

async function seed() {
  const store = await seeded.host.call('bridge:store.load', { path: 'settings.json' })
  await seeded.host.call('bridge:store.set', { rid: store, key: 'enabled_auth_modes', value: ['password'] })
  await seeded.host.call('bridge:store.set', { rid: store, key: 'vault_initialized', value: true })
  const name = await seeded.host.call('encrypt_data', { plaintext: 'Jana Nováková' })
  const customer = await sql("INSERT INTO customers (uuid, name, created_by, created_at, updated_at) VALUES ('c-1', ?, 1, ?, ?)", [
    name,
    now(),
    now(),
  ])
  for (const status of ['draft', 'sent', 'paid', 'cancelled']) {
    const locked = status === 'sent'
    const r = await sql(
      `INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, invoice_date, due_date, total_amount, status,
         currency, locked_at, pdf_data, created_at, updated_at)
       VALUES (?, ?, 1, 'Jana Nováková', ?, ?, 119, ?, 'EUR', ?, ?, ?, ?)`,
      [`i-${status}`, `INV-${status}`, localDay(-30), localDay(-16), status, locked ? now() : null, locked ? 'JVBERi0=' : null, now(), now()],
    )
    ids[status] = r.lastInsertId
    await sql(
      `INSERT INTO invoice_items (uuid, invoice_id, position, description, quantity, unit, unit_price, tax_rate, discount, total)
       VALUES (?, ?, 1, 'Work', 1, 'hour', 100, 19, 0, 100)`,
      [`i-${status}-1`, r.lastInsertId],
    )
  }
  for (const [n, status, validFor] of [
    [1, 'draft', 30],
    [2, 'sent', -5],
    [3, 'accepted', 30],
    [4, 'rejected', 30],
  ])
    await sql(
      `INSERT INTO quotes (uuid, quote_number, user_id, customer_id, customer_name, quote_date, valid_until, total_amount, status,
         currency, created_at, updated_at)
       VALUES (?, ?, 1, ?, 'Jana Nováková', ?, ?, 119, ?, 'EUR', ?, ?)`,
      [`q-${n}`, `A-${n}`, customer.lastInsertId, localDay(-40), localDay(validFor), status, now(), now()],
    )
}

// Each screen, and what shows once it has drawn what is looked at.
const SCREENS = [
  { path: '/invoices', ready: '[data-status-badge]' },
  { path: '/quotes', ready: '[data-valid-until].text-warning' },
  { path: () => `/invoices/${ids.sent}`, ready: '[data-locked-box]' },
  { path: () => `/invoices/${ids.draft}`, ready: '[data-toggle-notes]' },
  { path: '/analysis', ready: '[data-view-all]' },
  {
    path: '/settings',
    ready: '[data-bank-problem="iban"]',
    async act(page) {
      await page.fill('input[name="iban"]', 'DE05 3704 0044 0532 0130 0A')
      await page.focus('input[name="bic"]')
    },
  },
  { path: '/customers', width: 420, ready: '[data-tab="customers"][data-active="true"]' },
]

async function violations(page) {
  await page.evaluate(AXE)
  const found = await page.evaluate(async () => (await window.axe.run(document, { runOnly: ['color-contrast'] })).violations)
  return found.flatMap((v) =>
    v.nodes.map((n) => {
      const d = n.any[0]?.data ?? {}
      return `${d.fgColor} on ${d.bgColor} = ${d.contrastRatio}: ${n.html.slice(0, 100)}`
    }),
  )
}

for (const theme of ['dark', 'light']) {
  test(`every text of the screens reads in the ${theme} theme`, async () => {
    const { page, context } = await openPage(seeded.browser, seeded.host, { width: 1280, height: 2400 })
    await seedStorage(page, { isAuthenticated: 'true', user: JSON.stringify({ id: 1, name: 'Ada Lovelace' }), 'theme-preference': theme })
    const found = []
    for (const screen of SCREENS) {
      const path = typeof screen.path === 'function' ? screen.path() : screen.path
      await page.setViewportSize({ width: screen.width ?? 1280, height: 2400 })
      await page.goto(seeded.host.url + path)
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme)
      await screen.act?.(page)
      await page.waitForSelector(screen.ready)
      found.push(...(await violations(page)).map((v) => `${path}: ${v}`))
    }
    // Signed out: the unlock screen.
    await page.evaluate(() => localStorage.removeItem('isAuthenticated'))
    await page.goto(seeded.host.url + '/auth')
    await page.waitForSelector('input[name="password"]')
    found.push(...(await violations(page)).map((v) => `/auth: ${v}`))
    assert.deepEqual(found, [])
    await context.close()
  })
}
