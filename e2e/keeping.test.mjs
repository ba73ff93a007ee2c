// What the user typed is kept or refused with a reason, in English and German: leaving settings
// or an editor with unsaved input asks first, a document needs its customer's name, the item
// table shows whole values at the minimum window size, the trend chart's axis tells the truth,
// and the search box finds letters by their base.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { localDay, pathOf, until, useSeededHost } from './harness.mjs'

const seeded = useSeededHost({ seed })
const sql = (...args) => seeded.sql(...args)
const now = () => new Date().toISOString()
const LAST_YEAR = new Date().getFullYear() - 1

async function seed() {
  for (const [uuid, name] of [
    ['c-zolk', 'Magdalena Żółkiewska'],
    ['c-soren', 'Søren Ødegård'],
  ]) {
    const sealed = await seeded.host.call('encrypt_data', { plaintext: name })
    await sql('INSERT INTO customers (uuid, name, created_by, created_at, updated_at) VALUES (?, ?, 1, ?, ?)', [uuid, sealed, now(), now()])
  }
  // Last year: paid revenue in January and March only.
  for (const [i, [month, total]] of [['01', 1500], ['03', 2500]].entries()) {
    await sql(
      `INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, invoice_date, total_amount, status, currency,
         created_at, updated_at) VALUES (?, ?, 1, 'Đorđe Straße', ?, ?, 'paid', 'EUR', ?, ?)`,
      [`k-${i}`, `INV-K-${i}`, `${LAST_YEAR}-${month}-15`, total, now(), now()],
    )
  }
  const r = await sql(
    `INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, invoice_date, total_amount, status, currency,
       created_at, updated_at) VALUES ('k-stored', 'INV-K-STORED', 1, 'Jana Nováková', ?, 119, 'draft', 'EUR', ?, ?)`,
    [localDay(), now(), now()],
  )
  await sql(
    `INSERT INTO invoice_items (uuid, invoice_id, position, description, quantity, unit, unit_price, tax_rate, discount, total)
     VALUES ('k-stored-1', ?, 1, 'Work', 1, 'hour', 100, 19, 0, 100)`,
    [r.lastInsertId],
  )
  seeded.storedInvoice = r.lastInsertId
}

const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==',
  'base64',
)

const TEXTS = {
  en: {
    question: 'Discard unsaved changes?',
    nameRequired: 'Please enter a name',
    needsItems: 'Add at least one item to save the invoice.',
    thousandAndHalf: '1.5k',
  },
  de: {
    question: 'Ungespeicherte Änderungen verwerfen?',
    nameRequired: 'Bitte geben Sie einen Namen ein',
    needsItems: 'Fügen Sie mindestens eine Position hinzu, um die Rechnung zu speichern.',
    thousandAndHalf: '1,5k',
  },
}

const question = (page) => page.locator('[data-dialog-panel]').filter({ has: page.locator('[data-leave-question]') })

async function answer(page, choice) {
  await question(page).locator(choice === 'stay' ? '[data-dialog-cancel]' : '[data-dialog-confirm]').click()
  await question(page).waitFor({ state: 'detached' })
}

async function openEditor(path, options) {
  const opened = await seeded.open(path, options)
  await opened.page.waitForSelector('[data-view="NewInvoiceView"] [data-items-card]')
  if (path.endsWith('/new')) await opened.page.waitForFunction(() => document.querySelector('input[name="invoiceNumber"]')?.value)
  return opened
}

for (const locale of ['en', 'de']) {
  const text = TEXTS[locale]
  describe(`in ${locale}`, () => {
    test('settings ask before unsaved input is left: staying keeps the IBAN typed and the logo shown, leaving drops both', async () => {
      const { page, context } = await seeded.open('/settings', { locale })
      try {
        await page.waitForSelector('[data-view="SettingsView"][data-loaded="true"]')
        // Nothing changed yet: Home opens without a question.
        await page.locator('[data-nav="home"]').first().click()
        await until(() => pathOf(page) === '/', 'the home screen')
        await page.locator('[data-nav="settings"]').first().click()
        await page.waitForSelector('[data-view="SettingsView"][data-loaded="true"]')

        await page.fill('input[name="iban"]', 'DE02 1203 0000 0000 2020 51')
        await page.locator('[data-test="logo-input"]').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: PNG })
        await page.locator('[data-test="logo-preview"] img').waitFor()
        await page.locator('[data-nav="home"]').first().click()
        await question(page).getByText(text.question).waitFor()
        await answer(page, 'stay')
        assert.equal(pathOf(page), '/settings')
        assert.equal(await page.inputValue('input[name="iban"]'), 'DE02 1203 0000 0000 2020 51')
        assert.match(await page.locator('[data-test="logo-preview"] img').getAttribute('src'), /^data:image\/png;base64,/)

        await page.locator('[data-nav="home"]').first().click()
        await answer(page, 'discard')
        await until(() => pathOf(page) === '/', 'the home screen')
        const [company] = await sql('SELECT iban, logo FROM company_info WHERE user_id = 1')
        assert.deepEqual(company, { iban: 'DE89370400440532013000', logo: null })
      } finally {
        await context.close()
      }
    })

    test('at 800x600 a save says what is missing, Back asks before a filled-in invoice is left, and a save leaves without asking', async () => {
      const { page, context } = await openEditor('/invoices/new', { width: 800, height: 600, locale })
      try {
        // The narrow Save on an empty invoice: the name field says it is needed.
        await page.click('[data-save]')
        const nameField = page.locator('[data-editable] [data-valid]').filter({ has: page.locator('input[name="customerName"]') })
        await nameField.getByText(text.nameRequired).waitFor()
        assert.equal(await nameField.getAttribute('data-valid'), 'false')
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'customerName')
        // With a name and no items, a notification says what is missing.
        await page.fill('input[name="customerName"]', 'Magdalena Żółkiewska')
        await page.click('[data-save]')
        await page.getByText(text.needsItems).waitFor()
        assert.equal(pathOf(page), '/invoices/new')

        await page.click('[data-add-item]')
        await page.locator('[data-item] [data-product-suggestions] input').fill('Beratung')
        await page.click('[data-back]')
        await question(page).getByText(text.question).waitFor()
        await answer(page, 'stay')
        assert.equal(pathOf(page), '/invoices/new')
        assert.equal(await page.inputValue('input[name="customerName"]'), 'Magdalena Żółkiewska')
        assert.equal(await page.locator('[data-item] [data-product-suggestions] input').inputValue(), 'Beratung')

        const number = await page.inputValue('input[name="invoiceNumber"]')
        await page.click('[data-save]')
        await until(() => pathOf(page) === '/invoices', 'the invoices list')
        assert.equal(await question(page).count(), 0)
        const stored = await sql('SELECT customer_name FROM invoices WHERE invoice_number = ?', [number])
        assert.deepEqual(stored, [{ customer_name: 'Magdalena Żółkiewska' }])
      } finally {
        await context.close()
      }
    })

    test('Save Draft of a stored invoice whose name was cleared is refused by the name field; nothing is stored', async () => {
      const { page, context } = await openEditor(`/invoices/${seeded.storedInvoice}`, { locale })
      try {
        await page.fill('input[name="customerName"]', '   ')
        await page.click('[data-save-draft]')
        const nameField = page.locator('[data-editable] [data-valid]').filter({ has: page.locator('input[name="customerName"]') })
        await nameField.getByText(text.nameRequired).waitFor()
        assert.equal(pathOf(page), `/invoices/${seeded.storedInvoice}`)
        const [stored] = await sql('SELECT customer_name FROM invoices WHERE id = ?', [seeded.storedInvoice])
        assert.equal(stored.customer_name, 'Jana Nováková')
        // Leaving now asks, since the cleared name is not saved; discarding keeps the stored one.
        await page.click('[data-back]')
        await answer(page, 'discard')
        await until(() => pathOf(page) === '/invoices', 'the invoices list')
      } finally {
        await context.close()
      }
    })

    for (const [width, height, layout] of [
      [800, 600, 'stacked'],
      [1200, 800, 'grid'],
    ]) {
      test(`at ${width}x${height} every item field shows its whole value, no control overlaps another, and the sums fit their card`, async () => {
        const { page, context } = await openEditor('/invoices/new', { width, height, locale })
        try {
          await page.click('[data-add-item]')
          const item = page.locator('[data-item]').first()
          await item.locator('[data-product-suggestions] input').fill('Wartung')
          await item.locator('[data-field="quantity"]').fill('1000.25')
          await item.locator('[data-field="unitPrice"]').fill('999999999.99')
          await item.locator('[data-field="taxRate"]').fill('100')
          await item.locator('[data-field="discount"]').fill('12.5')
          await item.locator('[data-field="unit"]').selectOption('flat_rate')
          // A second line of the largest total a line shows on one line.
          await page.click('[data-add-item]')
          const second = page.locator('[data-item]').nth(1)
          await second.locator('[data-field="unitPrice"]').fill('999999999.99')
          await second.locator('[data-field="taxRate"]').fill('0')
          assert.equal(await page.locator('[data-items-card] [data-layout]').getAttribute('data-layout'), layout)
          const report = await page.evaluate(() => {
            const controls = [...document.querySelectorAll('[data-item]')].flatMap((item) => [
              ...item.querySelectorAll('input, select, [data-remove-item], [data-item-total]'),
            ])
            const clipped = controls
              .filter((c) => c.matches('input, select'))
              .filter((c) => {
                if (c.tagName === 'SELECT') {
                  const probe = document.createElement('span')
                  probe.style.cssText = `font: ${getComputedStyle(c).font}; position: absolute; white-space: nowrap`
                  probe.textContent = c.selectedOptions[0].textContent
                  document.body.append(probe)
                  const needed = probe.getBoundingClientRect().width
                  probe.remove()
                  return needed > c.clientWidth
                }
                return c.scrollWidth > c.clientWidth
              })
              .map((c) => c.dataset.field ?? c.tagName)
            const boxes = controls.map((c) => [c.dataset.field ?? c.dataset.removeItem ?? c.tagName, c.getBoundingClientRect()])
            const overlaps = []
            for (let i = 0; i < boxes.length; i++)
              for (let j = i + 1; j < boxes.length; j++) {
                const [a, r] = boxes[i]
                const [b, s] = boxes[j]
                if (r.left < s.right - 0.5 && s.left < r.right - 0.5 && r.top < s.bottom - 0.5 && s.top < r.bottom - 0.5) overlaps.push(`${a}/${b}`)
              }
            const card = document.querySelector('[data-items-card]').getBoundingClientRect()
            const outside = [...document.querySelectorAll('[data-totals] span, [data-item-total]')]
              .filter((e) => e.getBoundingClientRect().right > card.right + 0.5 || e.getBoundingClientRect().left < card.left - 0.5)
              .map((e) => e.textContent)
            const total = document.querySelectorAll('[data-item-total]')[1]
            const oneLine = total.getClientRects().length === 1 && total.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(total).lineHeight)
            return { clipped, overlaps, outside, oneLine, gross: document.querySelector('[data-gross-total]').textContent }
          })
          assert.deepEqual(report.clipped, [])
          assert.deepEqual(report.overlaps, [])
          assert.deepEqual(report.outside, [])
          assert.equal(report.oneLine, true, 'the line total breaks')
          // 1000.25 x 999,999,999.99 less 12.5 %, doubled by a tax of 100 %, and 999,999,999.99
          assert.match(report.gross.replace(/\s/g, ''), locale === 'de' ? /1\.751\.437\.499\.982,4\d€/ : /€1,751,437,499,982\.4\d/)
        } finally {
          await context.close()
        }
      })
    }

    test('the trend chart puts every month of the range on its axis and labels the values exactly and apart', async () => {
      const { page, context } = await seeded.open('/analysis', { locale })
      try {
        await page.waitForSelector('[data-stats]')
        await page.selectOption('[data-range]', 'last_year')
        const chart = page.locator('[data-chart="trend"]')
        await page.waitForSelector('[data-chart="trend"][data-value-labels]')
        const months = JSON.parse(await chart.getAttribute('data-months'))
        assert.deepEqual(months, Array.from({ length: 12 }, (_, i) => `${LAST_YEAR}-${String(i + 1).padStart(2, '0')}`))
        const labels = JSON.parse(await chart.getAttribute('data-value-labels'))
        assert.equal(new Set(labels).size, labels.length, `labels repeat: ${labels}`)
        assert.ok(labels.includes(text.thousandAndHalf), `labels: ${labels}`)
        // Every tick says its value: thousands with the decimals they need.
        for (const label of labels) assert.match(label, locale === 'de' ? /^\d{1,3}(\.\d{3})*(,\d+)?k?$/ : /^\d{1,3}(,\d{3})*(\.\d+)?k?$/)
        // February, with no invoice, is drawn at 0: its tooltip says so.
        const box = await chart.boundingBox()
        const shown = new Set()
        for (let x = box.x + 4; x < box.x + box.width - 4 && shown.size < 12; x += box.width / 48) {
          await page.mouse.move(x, box.y + box.height / 2)
          const tip = await page.evaluate(() =>
            [...document.querySelectorAll('[data-chart="trend"] div')].map((d) => d.textContent).find((t) => /:\s/.test(t ?? '')),
          )
          if (tip) shown.add(tip.replace(/\u00a0/g, ' ').trim())
        }
        const zeroMonths = [...shown].filter((t) => /[:]\s*(€0\.00|0,00 €)$/.test(t))
        assert.ok(zeroMonths.length >= 9, `tooltips: ${[...shown]}`)
      } finally {
        await context.close()
      }
    })

    test('the search box finds letters by their base: ł, ø, đ, ß and accents', async () => {
      const { page, context } = await seeded.open('/', { locale })
      try {
        const results = async (query) => {
          await page.fill('[data-search-input]', query)
          await page.waitForFunction(
            (q) => document.querySelector('[data-search-input]')?.value === q && !document.querySelector('[data-search-loading]'),
            query,
          )
          await page.waitForSelector('[data-result], [data-search-empty]')
          return page.locator('[data-result]').evaluateAll((els) => els.map((e) => e.querySelector('p').textContent.trim()))
        }
        await until(async () => (await results('Zolk')).includes('Magdalena Żółkiewska'), 'Zolk to find Żółkiewska')
        assert.ok((await results('soren od')).includes('Søren Ødegård'))
        assert.deepEqual((await results('dorde strasse')).sort(), ['INV-K-0', 'INV-K-1'])
        assert.deepEqual(await results('zolkx'), [])
      } finally {
        await context.close()
      }
    })
  })
}
