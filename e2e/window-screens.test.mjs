// The screens in the shipped engine: the test build of the window shell under Xvfb. Dialogs own
// the keyboard, fields show what is stored, and the dark theme and the window buttons read well.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { openWindowSession } from './window-session.mjs'

let w, shots
const now = () => new Date().toISOString()
const today = () => {
  const d = new Date()
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`
}

before(async () => {
  w = await openWindowSession()
  // Screenshots stay where VELMORA_WINDOW_SHOTS names, to be looked at.
  shots = process.env.VELMORA_WINDOW_SHOTS ?? mkdtempSync(join(tmpdir(), 'velmora-window-shots-'))
  await w.signIn()
  for (const [n, plain] of ['Jana Nováková', 'Ole Hansen'].entries()) {
    const name = await w.call('encrypt_data', { plaintext: plain })
    await w.sql('INSERT INTO customers (uuid, name, created_by, created_at, updated_at) VALUES (?, ?, 1, ?, ?)', [`c-${n}`, name, now(), now()])
  }
  // What converting an accepted quote leaves: no delivery date, no due date, no reference.
  await w.sql(
    `INSERT INTO invoices (uuid, invoice_number, user_id, customer_id, customer_name, invoice_date, total_amount, status,
       currency, created_at, updated_at)
     VALUES ('i-1', 'INV-2026-0001', 1, 1, 'Jana Nováková', ?, 119, 'draft', 'EUR', ?, ?)`,
    [today(), now(), now()],
  )
  await w.sql(
    `INSERT INTO invoice_items (uuid, invoice_id, position, description, quantity, unit, unit_price, tax_rate, discount, total)
     VALUES ('i-1-1', 1, 1, 'Work', 1, 'hour', 100, 19, 0, 100)`,
  )
})

after(async () => {
  await w?.stop()
  if (!process.env.VELMORA_WINDOW_SHOTS && shots) rmSync(shots, { recursive: true, force: true })
})

const focused = () =>
  w.exec(`const el = document.activeElement
    return { inDialog: !!el?.closest('[data-dialog-panel]'), name: el?.getAttribute('name'),
      marks: [...(el?.attributes ?? [])].map((a) => a.name).filter((n) => n.startsWith('data-dialog') || n === 'data-add-customer') }`)

test('a dialog takes the keyboard, keeps Tab inside, shuts out the page and gives focus back', async () => {
  await w.go('/customers')
  await w.holds(`return document.querySelectorAll('tr[data-row="data"] [data-action="edit"]').length === 2`)
  await w.exec(`document.querySelector('[data-add-customer]').focus()`)
  await w.keys('\uE007')
  await w.holds(`return document.activeElement?.getAttribute('name') === 'customer-name'`, 'focus in the name field')
  assert.deepEqual(
    await w.exec(`return [...document.querySelectorAll('button, input')].filter((el) => !el.closest('[data-dialog-root]') && !el.closest('[inert]')).length`),
    0,
  )
  const stops = []
  for (let i = 0; i < 20; i++) {
    await w.keys('\uE004')
    const f = await focused()
    assert.ok(f.inDialog, `Tab left the dialog after ${stops.join(' > ')}`)
    stops.push(f.name ?? f.marks.join(' '))
    if (f.name === 'customer-name') break
  }
  assert.deepEqual(stops.slice(-3), ['data-dialog-cancel', 'data-dialog-confirm', 'customer-name'])
  await w.keys(['\uE008', '\uE004'])
  assert.deepEqual((await focused()).marks, ['data-dialog-confirm'])
  // Typing with spaces after three Tabs stays in the dialog's fields.
  await w.keys('\uE004', 'Neu ', '\uE004', '\uE004', '\uE004', 'x y ')
  assert.equal(await w.exec(`return document.querySelectorAll('[data-dialog-panel]').length`), 1)
  await w.exec(`document.querySelector('[data-dialog-cancel]').focus()`)
  await w.keys('\uE007')
  await w.holds(`return !document.querySelector('[data-dialog-panel]')`, 'the dialog to close')
  assert.deepEqual((await focused()).marks, ['data-add-customer'])
})

// The rectangle of an element in the page, in whole pixels.
const rect = (css) =>
  w.exec(`const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round)`, [css])

// Relative luminance and contrast ratio of two [r, g, b] colours.
const luminance = (rgb) => {
  const [r, g, b] = rgb.map((c) => {
    const s = c / 255
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
  })
  return 0.2126 * r + 0.7152 * g + 0.0722 * b
}
const contrast = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p)
  return (x + 0.05) / (y + 0.05)
}
// The strongest contrast to `ground` in a rectangle of a shot: how well its ink reads.
function ink(shot, [left, top, width, height], ground) {
  let best = 1
  for (let y = top; y < top + height; y++) for (let x = left; x < left + width; x++) best = Math.max(best, contrast(shot.at(x, y), ground))
  return best
}

test('a date or text field emptied by the program shows nothing, as nothing is stored', async () => {
  await w.go('/invoices/1')
  await w.holds(`return document.querySelector('input[name=customerName]')?.value === 'Jana Nováková'`)
  await w.exec(`document.activeElement?.blur()`)
  const values = await w.exec(`return ['invoiceDate', 'deliveryDate', 'dueDate', 'referenceNumber'].map((n) => document.querySelector('input[name=' + n + ']').value)`)
  assert.deepEqual(values, [today(), '', '', ''])
  await w.exec(`document.querySelector('input[name=deliveryDate]').scrollIntoView({ block: 'center' })`)
  const shot = await w.pageShot()
  // The field's text line: below the floating label, left of the calendar button.
  const line = async (name) => {
    const [left, top, width, height] = await rect(`input[name=${name}]`)
    return [left + 8, top + Math.round(height / 2), width - 48, Math.round(height / 2) - 4]
  }
  const ground = (box) => shot.at(box[0] + 1, box[1] + 1)
  const held = await line('invoiceDate')
  assert.ok(ink(shot, held, ground(held)) > 3, 'the invoice date shows its date')
  for (const name of ['deliveryDate', 'dueDate']) {
    const box = await line(name)
    assert.ok(ink(shot, box, ground(box)) < 1.2, `${name} shows nothing`)
  }
  // An empty text field shows its label resting where the text would be.
  assert.equal(await w.exec(`return document.querySelector('input[name=referenceNumber]').closest('[data-floating]').dataset.floating`), 'false')
})

test('the chart library and the PDF viewer, carried as packed texts, run in the shipped engine', async () => {
  await w.go('/analysis')
  await w.holds(`return !!document.querySelector('[data-chart] canvas')`, 'a drawn chart')
  await w.go('/invoices/1')
  await w.holds(`return document.querySelector('input[name=customerName]')?.value === 'Jana Nováková'`)
  assert.equal(await w.exec(`return 'pdfjsLib' in globalThis`), true)
  await w.click('[data-preview]')
  // The worker, made from the same library, has parsed the document and the page is drawn.
  await w.holds(
    `const c = document.querySelector('[data-pdf-page-box] canvas'); return !!c && c.width > 0 && c.height > 0`,
    'the previewed page',
  )
  await w.exec(`document.querySelector('[data-pdf-close], [data-dialog-close]')?.click()`)
})

// Where the page's top-left corner lies in a shot of the whole window: the offset at which the
// window shot shows what the page shot shows, away from the window buttons.
function pageOffset(windowShot, pageShot) {
  const points = []
  for (let i = 0; i < 60; i++) points.push([300 + ((i * 37) % 400), 60 + ((i * 53) % 400)])
  for (let dy = 0; dy <= 40; dy++) {
    for (let dx = 0; dx <= 40; dx++) {
      if (points.every(([x, y]) => String(windowShot.at(x + dx, y + dy)) === String(pageShot.at(x, y)))) return [dx, dy]
    }
  }
  throw new Error('the page is not in the window shot')
}

for (const [width, height] of [
  [1400, 900],
  [800, 600],
]) {
  test(`at ${width}×${height} the chosen customer and the window buttons read well in light and dark`, async () => {
    await w.resize(width, height)
    await w.holds(`return innerWidth === ${width}`, `a ${width} px wide page`)
    await w.go('/invoices/1')
    await w.holds(`return !!document.querySelector('[data-chosen-customer]')`)
    for (const theme of ['light', 'dark']) {
      await w.exec(`localStorage.setItem('theme-preference', arguments[0])`, [theme])
      await w.go('/invoices/1')
      await w.holds(`return document.documentElement.dataset.theme === '${theme}' && !!document.querySelector('[data-chosen-customer]') && !document.documentElement.classList.contains('theme-transition')`)
      await w.exec(`document.querySelector('[data-chosen-customer]').scrollIntoView({ block: 'center' })`)
      const page = await w.pageShot()
      const whole = await w.windowShot(join(shots, `invoice-${width}x${height}-${theme}.png`))

      // The chosen customer's name and its Edit button read on the box.
      const box = await rect('[data-chosen-customer]')
      const boxGround = page.at(box[0] + 3, box[1] + 3)
      for (const css of ['[data-chosen-customer] .font-medium', '[data-clear-customer]']) {
        assert.ok(ink(page, await rect(css), boxGround) >= 4.5, `${css} in ${theme}`)
      }

      // The three window buttons lie whole inside the top bar and stand out from it.
      const [dx, dy] = pageOffset(whole, page)
      const end = await w.exec(`return parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--window-buttons-end'))`)
      const bar = (await rect('[data-topbar]'))[3]
      const barGround = page.at(4, 4)
      const columns = new Set()
      let top = Infinity
      let bottom = -1
      let strongest = 1
      for (let y = 0; y < bar + 4; y++) {
        for (let x = 12; x < end; x++) {
          const c = contrast(whole.at(x + dx, y + dy), barGround)
          if (c < 1.5) continue
          strongest = Math.max(strongest, c)
          columns.add(x)
          top = Math.min(top, y)
          bottom = Math.max(bottom, y)
        }
      }
      const runs = [...columns].sort((a, b) => a - b).filter((x, i, xs) => i === 0 || x - xs[i - 1] > 2).length
      assert.equal(runs, 3, `three buttons in ${theme}`)
      assert.ok(top >= 4 && bottom <= bar - 6, `buttons from ${top} to ${bottom} in a bar of ${bar} px (${theme})`)
      assert.ok(strongest >= 4.5, `buttons at contrast ${strongest.toFixed(2)} in ${theme}`)
    }
  })
}
