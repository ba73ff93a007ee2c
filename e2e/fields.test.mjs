// The design's fields in Chromium over the dev host, as the real-window test checks them in the
// shipped engine: one height per item row, no spin arrows, a calendar button on date fields.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { useSeededHost } from './harness.mjs'

const seeded = useSeededHost()

test('the editor’s fields are outlined fields of one height, with the page’s own calendar button', async () => {
  const { page, context } = await seeded.open('/invoices/new')
  await page.click('[data-add-item]')
  const row = page.locator('[data-item]').first()
  const heights = []
  for (const field of ['[data-product-suggestions] input', '[data-field=quantity]', '[data-field=unit]', '[data-field=unitPrice]']) {
    heights.push((await row.locator(field).boundingBox()).height)
  }
  assert.deepEqual(heights, Array(4).fill(heights[1]))
  const drawn = await page.evaluate(() => ({
    select: getComputedStyle(document.querySelector('[data-field=unit]')).appearance,
    number: getComputedStyle(document.querySelector('[data-field=quantity]')).appearance,
  }))
  assert.deepEqual(drawn, { select: 'none', number: 'textfield' })

  const due = page.locator('input[name="dueDate"]')
  const button = page.locator('input[name="dueDate"] ~ [data-calendar]')
  const [field, calendar] = [await due.boundingBox(), await button.boundingBox()]
  assert.ok(calendar.x >= field.x && calendar.x + calendar.width <= field.x + field.width)
  assert.equal(await button.getAttribute('aria-label'), 'Choose date')
  // Without window buttons the toggle keeps its place, 80 px from the left.
  assert.equal((await page.locator('[data-sidebar-toggle]').boundingBox()).x, 80)
  await context.close()
})
