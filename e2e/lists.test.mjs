// The list screens in a real browser over the real core: pages that follow as the user scrolls,
// status and actions in view at every window width down to 800 x 600, customers that need a
// name or cannot be read, refused deletes that say why, and the search box's status words.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { sqlInFile, useSeededHost } from './harness.mjs'

const LONG_LIST = 603
const LONG = 'Aktiengesellschaft für außergewöhnlich lange Kundennamen und Söhne'

const seeded = useSeededHost({
  async seed({ host, sql }) {
    const encrypt = (plaintext) => host.call('encrypt_data', { plaintext })
    const now = new Date().toISOString()
    for (let i = 1; i <= 3; i++) {
      await sql('INSERT INTO customers (id, uuid, name, email, phone, city, created_by, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)', [
        i,
        `cust-${i}`,
        await encrypt(i === 1 ? LONG : `Kunde ${i}`),
        `kunde${i}@example.org`,
        '+49 30 1234567',
        await encrypt('Berlin'),
        now,
        now,
      ])
    }
    // 120 invoices and 60 quotes of one customer with a long name, dated one day apart.
    for (let i = 1; i <= 120; i++) {
      const day = new Date(Date.UTC(2024, 0, i)).toISOString().slice(0, 10)
      await sql(
        `INSERT INTO invoices (uuid, invoice_number, user_id, customer_id, customer_name, invoice_date, due_date, total_amount, status, currency, created_at, updated_at)
         VALUES (?, ?, 1, 1, ?, ?, ?, ?, ?, 'EUR', ?, ?)`,
        [`inv-${i}`, `INV-2024-${String(i).padStart(4, '0')}`, LONG, day, day, 1000 + i, i % 2 ? 'sent' : 'draft', now, now],
      )
      if (i <= 60) {
        await sql(
          `INSERT INTO quotes (uuid, quote_number, user_id, customer_id, customer_name, quote_date, valid_until, total_amount, status, currency, created_at, updated_at)
           VALUES (?, ?, 1, 1, ?, ?, '2099-01-01', ?, 'sent', 'EUR', ?, ?)`,
          [`quo-${i}`, `A-2024-${String(i).padStart(4, '0')}`, LONG, day, 500 + i, now, now],
        )
      }
    }
    for (let i = 1; i <= 3; i++) {
      await sql("INSERT INTO products (uuid, user_id, name, description, unit_price, unit, tax_rate, created_at, updated_at) VALUES (?, 1, ?, ?, 95, 'hour', 19, ?, ?)", [
        `prod-${i}`,
        `Beratungsleistung ${i}`,
        'Eine Beschreibung, die etwas länger ist als die Spalte breit',
        now,
        now,
      ])
    }
    // A long list for the windowing: sorted after the three above.
    await sql(
      `INSERT INTO products (uuid, user_id, name, unit_price, unit, tax_rate, created_at, updated_at)
       WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
       SELECT 'zub-' || i, 1, printf('Zubehör %04d', i), 10, 'hour', 19, ?, ? FROM n`,
      [LONG_LIST - 3, now, now],
    )
  },
})
const sql = (...a) => seeded.sql(...a)

async function open(path, { width = 1280, height = 900, locale = 'en' } = {}) {
  const opened = await seeded.open(path, { width, height, locale })
  await opened.page.waitForSelector('[data-app-root][data-chrome="true"]')
  return opened
}

const errorNote = (page) => page.locator('[role="status"] [data-type="error"] .snackbar-text')
const dialog = (page, marker) => page.locator('[data-dialog-panel]', { has: page.locator(marker) })

describe('list pages', () => {
  test('the invoices list shows its newest invoices first and the next page as the user scrolls down', async () => {
    const { page, context } = await open('/invoices')
    const rows = page.locator('[data-view="InvoicesView"] tr[data-row="data"]')
    const loaded = () => page.locator('[data-view="InvoicesView"] [data-rows]').getAttribute('data-rows')
    await rows.first().waitFor()
    assert.equal(await loaded(), '50')
    assert.match(await rows.first().innerText(), /INV-2024-0120/)
    await page.locator('[data-load-more]').scrollIntoViewIfNeeded()
    await page.waitForSelector('[data-view="InvoicesView"] [data-rows="100"]')
    await page.locator('[data-load-more]').scrollIntoViewIfNeeded()
    await page.waitForSelector('[data-view="InvoicesView"] [data-rows="120"]')
    await page.waitForSelector('[data-load-more]', { state: 'detached' })
    await page.evaluate(() => document.querySelector('[data-main]').scrollTo(0, 1e9))
    await page.waitForSelector('[data-view="InvoicesView"] tr[data-index="119"]')
    assert.match(await rows.last().innerText(), /INV-2024-0001/)

    // A delete takes the row out where it is; the rows read so far stay.
    const target = page.locator('tr[data-index="100"] [data-action="delete"]')
    const id = await target.evaluate((b) => b.closest('[data-invoice-id]').getAttribute('data-invoice-id'))
    await target.click()
    await page.locator('[data-dialog-panel]', { hasText: 'Are you sure you want to delete this invoice?' }).locator('[data-dialog-confirm]').click()
    await page.waitForSelector(`[data-view="InvoicesView"] [data-invoice-id="${id}"]`, { state: 'detached' })
    assert.equal(await loaded(), '119')
    assert.deepEqual(await sql('SELECT id FROM invoices WHERE id = ?', [Number(id)]), [])
    await context.close()
  })
})

describe('long lists', () => {
  // What the list has drawn, and whether it covers the visible part of the screen.
  const drawn = (page, card) =>
    page.evaluate((card) => {
      const box = document.querySelector('[data-main]').getBoundingClientRect()
      const main = { top: Math.max(0, box.top), bottom: Math.min(window.innerHeight, box.bottom) }
      const items = [...document.querySelectorAll('[data-view="ProductsView"] [data-index]')].map((el) => {
        const r = el.getBoundingClientRect()
        return { index: Number(el.dataset.index), top: r.top, bottom: r.bottom, name: el.querySelector(card ? '[data-product-card] p' : 'td').innerText }
      })
      const visible = items.filter((i) => i.bottom > main.top && i.top < main.bottom)
      // The box of the rows and their spacers (below the table's head).
      const list = document.querySelector('[data-view="ProductsView"] [data-index]').parentElement.getBoundingClientRect()
      return {
        items,
        loaded: Number(document.querySelector('[data-view="ProductsView"] [data-rows]').dataset.rows),
        // A gap between two cards may lie on an edge.
        covered: visible.length > 0 && visible[0].top <= Math.max(main.top, list.top) + 13 && visible.at(-1).bottom >= Math.min(main.bottom, list.bottom) - 13,
        end: Math.ceil(document.querySelector('[data-main]').scrollTop + document.querySelector('[data-main]').clientHeight) >= document.querySelector('[data-main]').scrollHeight,
      }
    }, card)
  const nameAt = (index) => (index < 3 ? `Beratungsleistung ${index + 1}` : `Zubehör ${String(index - 2).padStart(4, '0')}`)

  for (const [layout, width, height] of [
    ['table', 1280, 900],
    ['cards', 600, 800],
  ]) {
    test(`in the ${layout} layout only the rows near the view are drawn, each in its place, while all ${LONG_LIST} are scrolled through`, async () => {
      const { page, context } = await open('/products', { width, height })
      await page.waitForSelector(`[data-view="ProductsView"] [data-layout="${layout}"] [data-index="0"]`)
      const card = layout === 'cards'
      let most = 0
      for (let step = 0; ; step++) {
        const d = await drawn(page, card)
        most = Math.max(most, d.items.length)
        assert.ok(d.covered, `step ${step}: the visible part is covered by drawn rows: ${JSON.stringify(d)}`)
        assert.deepEqual(d.items.map((i) => i.index), d.items.map((_, k) => d.items[0].index + k), `step ${step}: drawn rows follow each other`)
        for (const i of d.items) assert.match(i.name, new RegExp(`^${nameAt(i.index)}`))
        if (d.loaded === LONG_LIST && d.end) break
        assert.ok(step < 400, 'the end of the list is reached')
        const before = await page.evaluate(() => document.querySelector('[data-main]').scrollTop)
        await page.mouse.move(width / 2, height / 2)
        await page.mouse.wheel(0, height * 0.8)
        await page.waitForFunction((before) => document.querySelector('[data-main]').scrollTop !== before, before)
        // The rows for the new place, and the next page when the end of the loaded ones was near.
        await page.waitForFunction(() => !document.querySelector('[data-loading-more]'))
        await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))))
      }
      assert.ok(most < 80, `at most ${most} of ${LONG_LIST} rows drawn at once`)
      const last = await drawn(page, card)
      assert.equal(last.items.at(-1).index, LONG_LIST - 1)

      // A row far down is the row it shows: its edit opens that product.
      const far = page.locator(`[data-view="ProductsView"] [data-index="${LONG_LIST - 2}"]`)
      await far.locator('[data-action="edit"]').click()
      const nameField = dialog(page, '[data-product-form]').locator('input[name="product-name"]')
      assert.equal(await nameField.inputValue(), nameAt(LONG_LIST - 2))
      await dialog(page, '[data-product-form]').locator('[data-dialog-cancel]').click()
      await page.waitForSelector('[data-product-form]', { state: 'detached' })

      // Back at the top, the first rows are there again.
      await page.evaluate(() => document.querySelector('[data-main]').scrollTo(0, 0))
      await page.waitForSelector('[data-view="ProductsView"] [data-index="0"]')
      const top = await drawn(page, card)
      assert.ok(top.covered)
      assert.ok(top.items.length < 80)
      await context.close()
    })
  }
})

describe('narrow windows', () => {
  const SCREENS = [
    ['/invoices', 'InvoicesView', 'data-invoice-card', ['edit', 'mark-paid', 'delete']],
    ['/quotes', 'QuotesView', 'data-quote-card', ['edit', 'accept', 'reject', 'delete']],
    ['/customers', 'CustomersView', 'data-customer-card', ['edit', 'delete']],
    ['/products', 'ProductsView', 'data-product-card', ['edit', 'delete']],
  ]
  for (const [width, height] of [
    [800, 600],
    [1000, 700],
    [1400, 900],
  ]) {
    for (const locale of ['en', 'de']) {
      test(`at ${width} x ${height} (${locale}) every list shows status and actions without scrolling sideways`, async () => {
        const { page, context } = await open('/', { width, height, locale })
        for (const [path, view, card, actions] of SCREENS) {
          await page.click(`[data-nav="${path.slice(1)}"]`)
          const first = page.locator(`[data-view="${view}"] tr[data-row="data"], [data-view="${view}"] [${card}]`).first()
          await first.waitFor()
          const fit = await page.evaluate(
            ({ view, actions }) => {
              const main = document.querySelector('[data-main]')
              const first = document.querySelector(`[data-view="${view}"] tr[data-row="data"], [data-view="${view}"] [data-layout="cards"] > * > *`)
              const inView = (el) => {
                const r = el.getBoundingClientRect()
                return r.width > 0 && r.left >= 0 && r.right <= window.innerWidth
              }
              const scrollers = [...document.querySelectorAll(`[data-view="${view}"] *`)].filter(
                (el) => el.scrollWidth > el.clientWidth + 1 && ['auto', 'scroll'].includes(getComputedStyle(el).overflowX),
              )
              return {
                mainScrolls: main.scrollWidth > main.clientWidth + 1,
                scrollers: scrollers.map((el) => el.className),
                actions: actions.map((a) => [a, !!first.querySelector(`[data-action="${a}"]`) && inView(first.querySelector(`[data-action="${a}"]`))]),
                status: first.querySelector('[data-status-badge]') ? inView(first.querySelector('[data-status-badge]')) : null,
              }
            },
            { view, actions },
          )
          assert.equal(fit.mainScrolls, false, `${path}: the page scrolls sideways`)
          assert.deepEqual(fit.scrollers, [], `${path}: something inside the list scrolls sideways`)
          assert.deepEqual(fit.actions, actions.map((a) => [a, true]), `${path}: actions in view`)
          if (view === 'InvoicesView' || view === 'QuotesView') assert.equal(fit.status, true, `${path}: status in view`)
        }
        await page.screenshot({ path: `${process.env.VELMORA_SHOTS ?? '/tmp'}/lists-${width}-${locale}.png` }).catch(() => {})
        await context.close()
      })
    }
  }
})

describe('customers', () => {
  const field = (page, name) => dialog(page, '[data-customer-form]').locator(`input[name="customer-${name}"]`)

  test('a customer is saved only with a name; the dialog keeps what was typed and says why', async () => {
    const { page, context } = await open('/customers', { locale: 'de' })
    await page.locator('tr[data-row="data"]').first().waitFor()
    const before = await sql('SELECT COUNT(*) AS n FROM customers')
    await page.click('[data-add-customer]')
    await field(page, 'name').fill('   ')
    await field(page, 'email').fill('ohne.namen@example.org')
    await dialog(page, '[data-customer-form]').locator('[data-dialog-confirm]').click()
    const form = dialog(page, '[data-customer-form]')
    await form.getByText('Bitte geben Sie einen Namen ein').waitFor()
    assert.equal(await field(page, 'email').inputValue(), 'ohne.namen@example.org')
    assert.deepEqual(await sql('SELECT COUNT(*) AS n FROM customers'), before)
    await field(page, 'name').fill('Mit Namen')
    await form.locator('[data-dialog-confirm]').click()
    await page.locator('tr[data-row="data"]', { hasText: 'Mit Namen' }).waitFor()
    await context.close()
  })

  test('one unreadable customer is marked; the others are listed and the search still finds them', async () => {
    await sql("INSERT INTO customers (id, uuid, name, email, created_by, created_at, updated_at) VALUES (50, 'cust-50', 'bm90IGEgY2lwaGVydGV4dA==', 'verloren@example.org', 1, 't', 't')")
    try {
      const { page, context } = await open('/customers')
      const lost = page.locator('tr[data-row="data"]', { hasText: 'verloren@example.org' })
      await lost.waitFor()
      assert.equal(await lost.locator('[data-unreadable-badge]').innerText(), 'Unreadable customer')
      for (const name of ['Kunde 2', 'Kunde 3']) assert.equal(await page.locator('tr[data-row="data"]', { hasText: name }).count(), 1)

      await page.fill('[data-search-input]', 'kunde 3')
      const result = page.locator('[data-search-panel] [data-result="customer"]')
      await result.first().waitFor()
      assert.equal(await result.count(), 1)
      assert.match(await result.innerText(), /Kunde 3/)
      await context.close()
    } finally {
      await sql('DELETE FROM customers WHERE id = 50')
    }
  })

  test('a delete the database refuses says why: an appointment still refers to the customer', async () => {
    await sql("INSERT INTO appointments (uuid, customer_id, user_id, title, start_time, end_time) VALUES ('appt-1', 3, 1, 'Termin', 's', 'e')")
    try {
      const { page, context } = await open('/customers')
      const row = page.locator('tr[data-row="data"]', { hasText: 'Kunde 3' })
      await row.locator('[data-action="delete"]').click()
      await dialog(page, '[data-delete-confirm]').locator('[data-dialog-confirm]').click()
      await errorNote(page).waitFor()
      assert.equal(await errorNote(page).innerText(), 'Cannot delete customer. Appointments still refer to them.')
      assert.equal(await row.count(), 1)
      await context.close()
    } finally {
      await sql("DELETE FROM appointments WHERE uuid = 'appt-1'")
    }
  })
})

test('a product delete that fails says why', async () => {
  sqlInFile(seeded.host, "CREATE TRIGGER keep_products BEFORE DELETE ON products BEGIN SELECT RAISE(ABORT, 'products are kept'); END")
  try {
    const { page, context } = await open('/products')
    const row = page.locator('tr[data-row="data"]', { hasText: 'Beratungsleistung 1' })
    await row.locator('[data-action="delete"]').click()
    await dialog(page, '[data-delete-confirm]').locator('[data-dialog-confirm]').click()
    await errorNote(page).waitFor()
    assert.equal(await errorNote(page).innerText(), 'Failed to delete product: products are kept')
    assert.equal(await row.count(), 1)
    await context.close()
  } finally {
    sqlInFile(seeded.host, 'DROP TRIGGER keep_products')
  }
})

test('the search box names a document status in the interface language', async () => {
  const { page, context } = await open('/', { locale: 'de' })
  await page.fill('[data-search-input]', 'INV-2024-011')
  const subtitles = page.locator('[data-search-panel] [data-result="invoice"] [data-result-subtitle]')
  await subtitles.first().waitFor()
  const texts = await subtitles.allInnerTexts()
  assert.ok(texts.length > 0)
  for (const text of texts) assert.match(text, / - (Gesendet|Entwurf)$/)
  assert.ok(!texts.some((t) => /sent|draft/.test(t)), texts.join(', '))
  await context.close()
})
