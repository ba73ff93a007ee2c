// The analysis dashboard over the real core: money counts in the company's currency, the other
// currencies stand beside it, and counts and rates read right in English and German.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { localDay, useSeededHost } from './harness.mjs'

const seeded = useSeededHost({ seed })
const sql = (...args) => seeded.sql(...args)

async function seed() {
  const now = new Date().toISOString()
  await sql("INSERT INTO customers (uuid, name, created_by, created_at, updated_at) VALUES ('c-lin', 'Lin', 1, ?, ?)", [now, now])
  await sql("INSERT INTO customers (uuid, name, created_by, created_at, updated_at) VALUES ('c-kai', 'Kai', 1, ?, ?)", [now, now])
  const invoices = [
    ['paid', 1000, 'EUR', 1, 'Lin'],
    ['paid', 1500, 'USD', 2, 'Kai'],
    ['paid', 2500, 'CHF', 2, 'Kai'],
    ['sent', 200, 'EUR', 1, 'Lin'],
  ]
  for (const [i, [status, total, currency, customer, name]] of invoices.entries()) {
    await sql(
      `INSERT INTO invoices (uuid, invoice_number, user_id, customer_id, customer_name, invoice_date, total_amount, status,
         currency, created_at, updated_at) VALUES (?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?)`,
      [`d-${i}`, `INV-D-${i}`, customer, name, localDay(), total, status, currency, now, now],
    )
  }
  for (const [i, status] of ['accepted', 'sent', 'rejected'].entries()) {
    await sql(
      `INSERT INTO quotes (uuid, quote_number, user_id, customer_id, customer_name, quote_date, total_amount, status,
         currency, created_at, updated_at) VALUES (?, ?, 1, 1, 'Lin', ?, 10, ?, 'EUR', ?, ?)`,
      [`dq-${i}`, `A-D-${i}`, localDay(), status, now, now],
    )
  }
}

async function figures(locale) {
  const { page, context } = await seeded.open('/analysis', { locale })
  await page.waitForSelector('[data-stats]')
  const read = (selector) =>
    page.locator(selector).evaluateAll((els) => els.map((e) => e.textContent.replace(/\u00a0/g, ' ').trim()))
  const shown = {
    revenue: await read('[data-figure="total_revenue"] [data-value]'),
    revenueOthers: await read('[data-figure="total_revenue"] [data-other-currency]'),
    open: await read('[data-figure="open_invoices"] [data-value], [data-figure="open_invoices"] [data-detail]'),
    rate: await read('[data-figure="quote_conversion"] [data-value]'),
    top: await read('[data-top-customer] [data-amount]'),
  }
  await context.close()
  return shown
}

test('amounts of different currencies are never added: the default currency counts, the others stand beside', async () => {
  assert.deepEqual(await figures('en'), {
    revenue: ['€1,000.00'],
    revenueOthers: ['CHF 2,500.00', '$1,500.00'],
    open: ['€200.00', '1 invoice'],
    rate: ['33.3%'],
    top: ['€1,000.00'],
  })
  assert.deepEqual(await figures('de'), {
    revenue: ['1.000,00 €'],
    revenueOthers: ['2.500,00 CHF', '1.500,00 $'],
    open: ['200,00 €', '1 Rechnung'],
    rate: ['33,3 %'],
    top: ['1.000,00 €'],
  })
})

test('a company whose default currency is another one counts in that currency', async () => {
  await sql("UPDATE company_info SET default_currency = 'CHF' WHERE user_id = 1")
  try {
    const shown = await figures('en')
    assert.deepEqual(shown.revenue, ['CHF 2,500.00'])
    assert.deepEqual(shown.revenueOthers, ['€1,000.00', '$1,500.00'])
    assert.deepEqual(shown.open, ['CHF 0.00', '1 invoice'])
    assert.deepEqual(shown.top, ['CHF 2,500.00'])
  } finally {
    await sql("UPDATE company_info SET default_currency = 'EUR' WHERE user_id = 1")
  }
})

test('a revenue of many millions stays inside its card on a window of 1200 px', async () => {
  const now = new Date().toISOString()
  await sql(
    `INSERT INTO invoices (uuid, invoice_number, user_id, customer_id, customer_name, invoice_date, total_amount, status,
       currency, created_at, updated_at) VALUES ('d-big', 'INV-D-BIG', 1, 1, 'Lin', ?, 147774986.33, 'paid', 'EUR', ?, ?)`,
    [localDay(), now, now],
  )
  try {
    for (const locale of ['en', 'de']) {
      const { page, context } = await seeded.open('/analysis', { locale, width: 1200, height: 800 })
      await page.waitForSelector('[data-stats]')
      const boxes = await page.locator('[data-figure]').evaluateAll((cards) =>
        cards.map((card) => {
          const value = card.querySelector('[data-value]')
          const inner = value.getBoundingClientRect()
          const outer = card.getBoundingClientRect()
          return { text: value.textContent.trim(), lines: Math.round(inner.height / parseFloat(getComputedStyle(value).lineHeight)), fits: inner.right <= outer.right && value.scrollWidth <= value.clientWidth }
        }),
      )
      await context.close()
      assert.ok(boxes.some((b) => /147/.test(b.text)), JSON.stringify(boxes))
      for (const box of boxes) {
        assert.ok(box.fits, `${locale}: ${box.text} overflows its card`)
        assert.equal(box.lines, 1, `${locale}: ${box.text} breaks over ${box.lines} lines`)
      }
    }
  } finally {
    await sql("DELETE FROM invoices WHERE uuid = 'd-big'")
  }
})
