// Numbers in the shipped engine, whose process runs under the C locale: the test build of the
// window shell under Xvfb, a German interface, amounts typed with the keyboard.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { openWindowSession } from './window-session.mjs'
import { insertScaleDraft, SCALE_DRAFT } from './scale-draft.mjs'

let w

before(async () => {
  w = await openWindowSession()
  await w.signIn()
  await w.exec(`localStorage.setItem('locale', 'de')`)
  await insertScaleDraft(w.sql, (plaintext) => w.call('encrypt_data', { plaintext }))
})
after(async () => {
  await w?.stop()
})

const select = (query, values = []) => w.call('bridge:sql.select', { db: 'sqlite:invoice.db', query, values })
const value = (css) => w.exec(`return document.querySelector(arguments[0])?.value`, [css])

/** Empties the field and types the text into it with the keyboard. */
async function typeInto(css, text) {
  await w.click(css)
  await w.exec(`document.querySelector(arguments[0]).select()`, [css])
  await w.keys('\uE003', text)
}

test('a German amount typed with the keyboard is stored as typed and shown again in German', async () => {
  await w.go('/invoices/new')
  await w.holds(`return !!document.querySelector('input[name="invoiceNumber"]')?.value`, 'the new invoice number')
  const number = await value('input[name="invoiceNumber"]')
  await typeInto('input[name="customerName"]', 'Jürgen Weber')
  await w.click('[data-add-item]')
  await w.holds(`return !!document.querySelector('[data-item] [data-field="quantity"]')`, 'the new item')
  await typeInto('[data-item] [data-product-suggestions] input', 'Beratung')
  await typeInto('[data-item] [data-field="quantity"]', '1,5')
  await typeInto('[data-item] [data-field="unitPrice"]', '1.234,56')
  await typeInto('[data-item] [data-field="discount"]', '12,5')
  await w.keys('\uE004')
  assert.deepEqual(
    await w.exec(`return ['quantity', 'unitPrice', 'discount'].map((f) => document.querySelector('[data-item] [data-field="' + f + '"]').value)`),
    ['1,5', '1.234,56', '12,5'],
  )
  assert.equal((await w.exec(`return document.querySelector('[data-item-total]').textContent`)).replace(/\s/g, ' ').trim(), '1.620,36 €')

  // A text that is no number: the field says so and the save is refused.
  await typeInto('[data-item] [data-field="quantity"]', '1,5,0')
  await w.keys('\uE004')
  await w.holds(`return document.querySelector('[data-number-message]')?.textContent === 'Keine Zahl. Beispiel: 1.234,56'`, 'the field to say why')
  await w.click('[data-save-draft]')
  await w.holds(`return document.activeElement?.dataset.field === 'quantity'`, 'the cursor in the quantity')
  assert.deepEqual(await select('SELECT id FROM invoices WHERE invoice_number = ?', [number]), [])

  await typeInto('[data-item] [data-field="quantity"]', '1,5')
  await w.click('[data-save-draft]')
  await w.holds(`return location.pathname === '/invoices'`, 'the invoices list')
  const items = await select(
    'SELECT quantity, unit_price, discount, total FROM invoice_items WHERE invoice_id = (SELECT id FROM invoices WHERE invoice_number = ?)',
    [number],
  )
  assert.deepEqual(items, [{ quantity: 1.5, unit_price: 1234.56, discount: 12.5, total: 1620.36 }])
})

test(`the stored draft ${SCALE_DRAFT.number}, opened and left untouched, leaves without a question`, async () => {
  await w.go(`/invoices/${SCALE_DRAFT.id}`)
  await w.holds(`return !!document.querySelector('[data-chosen-customer]') && document.querySelectorAll('[data-item]').length === 5`, 'the draft')
  assert.deepEqual(
    await w.exec(`return [...document.querySelectorAll('[data-field="unitPrice"]')].map((e) => e.value)`),
    ['81', '82', '83', '84', '85'],
  )
  // Through the fields with the keyboard, changing nothing.
  await w.exec(`document.querySelector('[data-item] [data-field="quantity"]').focus()`)
  for (let i = 0; i < 10; i++) await w.keys('\uE004')
  await w.click('[data-nav="home"]')
  const outcome = await w.holds(
    `return document.querySelector('[data-leave-question]') ? 'asked' : location.pathname === '/' ? 'left' : null`,
    'the home screen or the question',
  )
  assert.equal(outcome, 'left')
})
