// Numbers as a German and an English user type them, key by key, in Chromium over the real core:
// what each field stores, what the reopened document shows, what a field says of a text that is
// no number, and a stored draft that is opened and left untouched.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { pathOf, until, useSeededHost } from './harness.mjs'
import { insertScaleDraft, SCALE_DRAFT } from './scale-draft.mjs'

const seeded = useSeededHost({ seed: () => insertScaleDraft(sql, (plaintext) => seeded.host.call('encrypt_data', { plaintext })) })
const sql = (...args) => seeded.sql(...args)

const TEXTS = {
  en: {
    // [quantity, unit price, tax rate, discount] as typed, then as shown again
    first: { typed: ['1.5', '1,234.56', '7', '12.5'], shown: ['1.5', '1,234.56', '7', '12.5'] },
    // a price in the other language's form, read as meant
    second: { typed: ['2', '12,34', '19', '0'], shown: ['2', '12.34', '19', '0'] },
    lineTotal: '€1,620.36',
    net: 'Net Total: €1,645.04',
    unreadable: '12.3.4',
    unreadableSays: 'Not a number. Example: 1,234.56',
    tooHigh: 'Allowed: 0 to 100',
    question: 'Discard unsaved changes?',
    scalePrices: ['81', '82', '83', '84', '85'],
    price: ['1,250.50', '7.5'],
    priceShown: '€1,250.50',
    tax: ['16.5', '16 %'],
  },
  de: {
    first: { typed: ['1,5', '1.234,56', '7', '12,5'], shown: ['1,5', '1.234,56', '7', '12,5'] },
    second: { typed: ['2', '12.34', '19', '0'], shown: ['2', '12,34', '19', '0'] },
    lineTotal: '1.620,36 €',
    net: 'Gesamtsumme Netto: 1.645,04 €',
    unreadable: '12,3,4',
    unreadableSays: 'Keine Zahl. Beispiel: 1.234,56',
    tooHigh: 'Erlaubt: 0 bis 100',
    question: 'Ungespeicherte Änderungen verwerfen?',
    scalePrices: ['81', '82', '83', '84', '85'],
    price: ['1.250,50', '7,5'],
    priceShown: '1.250,50 €',
    tax: ['16,5', '16 %'],
  },
}
const FIELDS = ['quantity', 'unitPrice', 'taxRate', 'discount']
const plain = (text) => text.replace(/\s+/g, ' ').trim()

/** Types into the field key by key, as a user does, after emptying it. */
async function typeInto(field, text) {
  await field.click()
  await field.press('ControlOrMeta+a')
  await field.press('Backspace')
  await field.pressSequentially(text)
}

async function openEditor(path, locale) {
  const opened = await seeded.open(path, { locale })
  await opened.page.waitForSelector('[data-view="NewInvoiceView"] [data-items-card]')
  if (path.endsWith('/new')) await opened.page.waitForFunction(() => document.querySelector('input[name="invoiceNumber"]')?.value)
  return opened
}

/** Goes Home; whether the editor asked first (a question is answered with Keep editing). */
async function goHome(page) {
  await page.locator('[data-nav="home"]').first().click()
  const asked = await until(async () => {
    if ((await page.locator('[data-leave-question]').count()) > 0) return 'asked'
    return pathOf(page) === '/' ? 'left' : null
  }, 'the home screen or the question')
  if (asked === 'asked') await page.locator('[data-dialog-panel] [data-dialog-cancel]').click()
  return asked
}

for (const locale of ['en', 'de']) {
  const text = TEXTS[locale]
  describe(`in ${locale}`, () => {
    test('amounts typed key by key are stored as shown, and the invoice opened again shows them alike', async () => {
      const { page, context, problems } = await openEditor('/invoices/new', locale)
      try {
        const number = await page.inputValue('input[name="invoiceNumber"]')
        await page.fill('input[name="customerName"]', 'Jürgen Weber')
        for (const [i, line] of [text.first, text.second].entries()) {
          await page.click('[data-add-item]')
          const row = page.locator('[data-item]').nth(i)
          await row.locator('[data-product-suggestions] input').fill(`Line ${i + 1}`)
          for (const [f, typed] of line.typed.entries()) await typeInto(row.locator(`[data-field="${FIELDS[f]}"]`), typed)
        }
        await page.keyboard.press('Tab')
        for (const [i, line] of [text.first, text.second].entries()) {
          const row = page.locator('[data-item]').nth(i)
          for (const [f, shown] of line.shown.entries()) assert.equal(await row.locator(`[data-field="${FIELDS[f]}"]`).inputValue(), shown)
        }
        assert.equal(plain(await page.locator('[data-item-total]').first().textContent()), text.lineTotal)
        assert.equal(plain(await page.textContent('[data-net-total]')), text.net)
        assert.equal(await page.locator('[data-number-message]').count(), 0)

        await page.click('[data-save-draft]')
        await until(() => pathOf(page) === '/invoices', 'the invoices list')
        const [invoice] = await sql('SELECT id, total_amount FROM invoices WHERE invoice_number = ?', [number])
        const items = await sql('SELECT quantity, unit_price, tax_rate, discount, total FROM invoice_items WHERE invoice_id = ? ORDER BY position', [invoice.id])
        assert.deepEqual(items, [
          { quantity: 1.5, unit_price: 1234.56, tax_rate: 7, discount: 12.5, total: 1620.36 },
          { quantity: 2, unit_price: 12.34, tax_rate: 19, discount: 0, total: 24.68 },
        ])
        assert.equal(invoice.total_amount, 1763.16)

        await page.goto(`${seeded.host.url}/invoices/${invoice.id}`)
        await page.waitForSelector('[data-item]')
        for (const [i, line] of [text.first, text.second].entries()) {
          const row = page.locator('[data-item]').nth(i)
          for (const [f, shown] of line.shown.entries()) assert.equal(await row.locator(`[data-field="${FIELDS[f]}"]`).inputValue(), shown)
        }
        assert.equal(await goHome(page), 'left')
        assert.deepEqual(problems.pageErrors, [])
      } finally {
        await context.close()
      }
    })

    test('a text that is no number is said at its field, and neither a save nor a document takes it', async () => {
      const { page, context } = await openEditor('/invoices/new', locale)
      try {
        const number = await page.inputValue('input[name="invoiceNumber"]')
        await page.fill('input[name="customerName"]', 'Jürgen Weber')
        await page.click('[data-add-item]')
        const row = page.locator('[data-item]').first()
        await row.locator('[data-product-suggestions] input').fill('Wartung')
        const price = row.locator('[data-field="unitPrice"]')
        await typeInto(price, text.unreadable)
        await typeInto(row.locator('[data-field="discount"]'), '120')
        await page.keyboard.press('Tab')
        assert.deepEqual(await row.locator('[data-number-message]').allTextContents(), [text.unreadableSays, text.tooHigh])
        assert.equal(await price.getAttribute('aria-invalid'), 'true')
        assert.equal(await price.inputValue(), text.unreadable)

        for (const button of ['[data-save-draft]', '[data-preview]', '[data-send]']) {
          await page.click(button)
          assert.equal(await page.evaluate(() => document.activeElement?.dataset.field), 'unitPrice')
        }
        assert.equal(pathOf(page), '/invoices/new')
        assert.equal(await page.locator('[data-pdf-page-box]').count(), 0)
        assert.deepEqual(await sql('SELECT id FROM invoices WHERE invoice_number = ?', [number]), [])
        // Leaving asks: what was typed is the user's.
        assert.equal(await goHome(page), 'asked')

        await typeInto(price, text.second.typed[1])
        await typeInto(row.locator('[data-field="discount"]'), '0')
        await page.keyboard.press('Tab')
        assert.equal(await page.locator('[data-number-message]').count(), 0)
        await page.click('[data-save-draft]')
        await until(() => pathOf(page) === '/invoices', 'the invoices list')
        const [item] = await sql(
          'SELECT unit_price FROM invoice_items WHERE invoice_id = (SELECT id FROM invoices WHERE invoice_number = ?)',
          [number],
        )
        assert.deepEqual(item, { unit_price: 12.34 })
      } finally {
        await context.close()
      }
    })

    test(`the stored draft ${SCALE_DRAFT.number}, in the shapes of the scale data set, opened and left untouched leaves without a question`, async () => {
      const { page, context } = await openEditor(`/invoices/${SCALE_DRAFT.id}`, locale)
      try {
        await page.waitForSelector('[data-chosen-customer]')
        assert.equal(await page.inputValue('input[name="customerName"]'), SCALE_DRAFT.customerName)
        assert.deepEqual(await page.locator('[data-field="unitPrice"]').evaluateAll((els) => els.map((e) => e.value)), text.scalePrices)
        assert.equal(await goHome(page), 'left')
        // Back and through the fields with the keyboard, touching nothing: still nothing to ask.
        await page.goBack()
        await page.waitForSelector('[data-chosen-customer]')
        await page.locator('[data-item] [data-field="quantity"]').first().focus()
        for (let i = 0; i < 12; i++) await page.keyboard.press('Tab')
        assert.equal(await goHome(page), 'left')
      } finally {
        await context.close()
      }
    })

    test('a product price and rate, and the company tax percentage, are read in the language of the interface', async () => {
      const { page, context } = await seeded.open('/products', { locale })
      try {
        await page.click('[data-add-product]')
        await page.fill('input[name="product-name"]', `Lizenz ${locale}`)
        await typeInto(page.locator('input[name="product-unit_price"]'), text.price[0])
        await typeInto(page.locator('input[name="product-tax_rate"]'), text.price[1])
        await page.locator('[data-dialog-panel] [data-dialog-confirm]').click()
        // The list shows the product once it is stored.
        await page.getByText(text.priceShown).first().waitFor()
        assert.deepEqual(await sql('SELECT unit_price, tax_rate FROM products WHERE name = ?', [`Lizenz ${locale}`]), [{ unit_price: 1250.5, tax_rate: 7.5 }])

        await page.locator('[data-nav="settings"]').first().click()
        await page.waitForSelector('[data-view="SettingsView"][data-loaded="true"]')
        const tax = page.locator('input[name="taxPercentage"]')
        assert.equal(await tax.inputValue(), '19')
        await typeInto(tax, text.tax[1])
        await page.click('[data-test="save-settings"]')
        await page.locator('[data-card="tax"]').getByText(text.unreadableSays).waitFor()
        assert.deepEqual(await sql('SELECT tax_percentage FROM company_info WHERE user_id = 1'), [{ tax_percentage: 19 }])
        assert.equal(await goHome(page), 'asked')
        await typeInto(tax, text.tax[0])
        await page.click('[data-test="save-settings"]')
        await until(async () => (await sql('SELECT tax_percentage FROM company_info WHERE user_id = 1'))[0].tax_percentage === 16.5, 'the saved tax percentage')
        await tax.blur()
        assert.equal(await tax.inputValue(), text.tax[0])
      } finally {
        await sql('UPDATE company_info SET tax_percentage = 19 WHERE user_id = 1')
        await context.close()
      }
    })
  })
}
