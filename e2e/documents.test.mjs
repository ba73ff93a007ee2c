// The documents a customer receives, made through the screens in a real browser over the real
// core and read back with poppler: the logo of every accepted kind.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchBrowser, openSignedIn, seedUserAndCompany, startDevHost, until } from './harness.mjs'

const USER = { id: 1, name: 'Ada Lovelace' }

let host, browser, sql

before(async () => {
  host = await startDevHost()
  browser = await launchBrowser()
  ;({ sql } = await seedUserAndCompany(host, { password: 'secret1', userName: USER.name, iban: 'DE89 3704 0044 0532 0130 00' }))
})
after(async () => {
  await browser?.close()
  await host?.stop()
})

const open = (path) => openSignedIn(browser, host, USER, path)

/** Resolves once the page has written `count` files through the file bridge. */
function fileWritten(page, count = 1) {
  let seen = 0
  return page.waitForResponse(
    (r) => r.url().endsWith('/__bridge') && (r.request().postData() ?? '').includes('"bridge:fs.write_file"') && ++seen === count,
  )
}

/** Writes a one-item invoice on a new editor and downloads it; answers the file's path. */
async function downloadNewInvoice(page, number, fields = {}) {
  await page.goto(host.url + '/invoices/new')
  await page.waitForFunction(() => document.querySelector('input[name="invoiceNumber"]')?.value)
  await page.fill('input[name="invoiceNumber"]', number)
  for (const [name, value] of Object.entries(fields)) await page.fill(`[name="${name}"]`, value)
  await page.fill('input[name="customerName"]', 'Zdeněk Dvořák')
  await page.click('[data-add-item]')
  await page.locator('[data-item] [data-product-suggestions] input').first().fill('Consulting')
  await page.locator('[data-item] [data-field="unitPrice"]').first().fill('100')
  const written = fileWritten(page)
  await page.click('[data-download]')
  await written
  return join(host.saveDir, `Invoice_${number}.pdf`)
}

const pdfText = (file) => execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' })

/** The words of the first page with their boxes in millimetres. */
function pdfWords(file) {
  const html = execFileSync('pdftotext', ['-bbox', '-f', '1', '-l', '1', file, '-'], { encoding: 'utf8' })
  const mm = (pt) => (Number(pt) * 25.4) / 72
  return [...html.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/g)].map(
    ([, x, top, right, bottom, text]) => ({ text, x: mm(x), top: mm(top), right: mm(right), bottom: mm(bottom) }),
  )
}

function imageList(file) {
  return execFileSync('pdfimages', ['-list', file], { encoding: 'utf8' })
    .split('\n')
    .slice(2)
    .filter((l) => l.trim())
    .map((l) => {
      const c = l.trim().split(/\s+/)
      return { width: Number(c[3]), height: Number(c[4]), enc: c[8], ratio: Number(c.at(-1).replace('%', '')) }
    })
}

/** The colour of the first page at a point given in millimetres, drawn at 100 dpi. */
function pixelAt(file, xMm, yMm) {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-page-'))
  try {
    execFileSync('pdftoppm', ['-r', '100', '-f', '1', '-l', '1', file, join(dir, 'page')])
    const ppm = readFileSync(join(dir, 'page-1.ppm'))
    const [, width] = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.toString('latin1', 0, 32))
    const headerLength = ppm.toString('latin1', 0, 32).match(/^P6\s+\d+\s+\d+\s+255\s/)[0].length
    const px = (mm) => Math.round((mm / 25.4) * 100)
    const at = headerLength + (px(yMm) * Number(width) + px(xMm)) * 3
    return [...ppm.subarray(at, at + 3)]
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

/** A logo drawn by the browser's canvas: a blue-to-orange band with a dark disc. */
async function canvasLogo(page, type) {
  const url = await page.evaluate((mime) => {
    const canvas = document.createElement('canvas')
    canvas.width = 360
    canvas.height = 120
    const c = canvas.getContext('2d')
    const band = c.createLinearGradient(0, 0, 360, 0)
    band.addColorStop(0, '#1b4f8a')
    band.addColorStop(1, '#e0a030')
    c.fillStyle = band
    c.fillRect(0, 0, 360, 120)
    c.fillStyle = '#141428'
    c.beginPath()
    c.arc(60, 60, 50, 0, 2 * Math.PI)
    c.fill()
    return canvas.toDataURL(mime, 0.9)
  }, type)
  return Buffer.from(url.split(',')[1], 'base64')
}

// 4 : 1 with a red field and a white bar across the middle.
const SVG = Buffer.from(
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 400 100">' +
    '<rect width="400" height="100" fill="#c00000"/><rect x="0" y="45" width="400" height="10" fill="#ffffff"/>' +
    '<script>document.title = "ran"</script></svg>',
)

async function uploadLogo(page, { name, mimeType, buffer }) {
  await page.goto(host.url + '/settings')
  await page.locator('[data-view="SettingsView"][data-loaded="true"]').waitFor()
  await page.locator('[data-test="logo-input"]').setInputFiles({ name, mimeType, buffer })
  // the preview shows the stored logo first: wait for the chosen one
  await page.locator(`[data-test="logo-preview"] img[src^="data:${mimeType};base64,"]`).waitFor()
  await page.locator('[data-test="save-settings"]').click()
  await page.getByText('Settings saved').first().waitFor()
  const [row] = await sql('SELECT logo FROM company_info WHERE user_id = 1')
  assert.ok(row.logo.startsWith(`data:${mimeType};base64,`))
}

describe('the company logo on a document', () => {
  test('a PNG, a JPEG and an SVG logo are printed, stored compressed, in a file under 120 KB', async () => {
    const { page, problems, context } = await open('/settings')
    await page.locator('[data-view="SettingsView"]').waitFor()
    const cases = [
      { kind: 'PNG', mimeType: 'image/png', buffer: await canvasLogo(page, 'image/png'), image: [360, 120, 'image'] },
      { kind: 'JPEG', mimeType: 'image/jpeg', buffer: await canvasLogo(page, 'image/jpeg'), image: [360, 120, 'jpeg'] },
      // drawn for its printed box of 40 x 10 mm at 300 dpi
      { kind: 'SVG', mimeType: 'image/svg+xml', buffer: SVG, image: [472, 118, 'image'] },
    ]
    for (const { kind, mimeType, buffer, image } of cases) {
      await uploadLogo(page, { name: `logo.${kind.toLowerCase()}`, mimeType, buffer })
      const file = await downloadNewInvoice(page, `INV-LOGO-${kind}`)
      const images = imageList(file)
      // the payment code is drawn as shapes: the logo is the only image
      assert.deepEqual(images.map((i) => [i.width, i.height, i.enc]), [image], `${kind}: the logo`)
      for (const i of images.filter((i) => i.enc === 'image')) assert.ok(i.ratio < 50, `${kind}: compressed (${i.ratio}%)`)
      assert.ok(statSync(file).size < 120 * 1024, `${kind}: ${statSync(file).size} bytes`)
      // the logo stands 40 x 10 mm with its right edge at 190, its top at 20
      if (kind === 'SVG') {
        const red = pixelAt(file, 160, 22)
        assert.ok(red[0] > 180 && red[1] < 60 && red[2] < 60, `red field, got ${red}`)
        const bar = pixelAt(file, 175, 25)
        assert.ok(bar.every((c) => c > 220), `white bar, got ${bar}`)
        const beside = pixelAt(file, 148, 22)
        assert.ok(beside.every((c) => c > 240), `nothing left of the logo, got ${beside}`)
      }
    }
    assert.notEqual(await page.title(), 'ran', 'the SVG ran no script')
    assert.deepEqual(problems.pageErrors, [])
    await context.close()
  })
})

describe('what a document says', () => {
  test('without a due date the footer says nothing about one', async () => {
    const { page, context } = await open('/invoices/new')
    const withDate = pdfText(await downloadNewInvoice(page, 'INV-DUE-1'))
    assert.match(withDate, /The invoice amount is due by \d+\/\d+\/\d{4}\./)
    const without = pdfText(await downloadNewInvoice(page, 'INV-DUE-2', { dueDate: '' }))
    assert.doesNotMatch(without, /due by/)
    assert.match(without, /stating the invoice number\.\s+Best regards,\s+Ada L\./)
    await context.close()
  })

  test('long invoice and reference numbers stay clear of their labels, whole', async () => {
    const { page, context } = await open('/invoices/new')
    const number = 'INV-2024-00000000000123'
    const reference = 'PO-2024-ABCDEFGHIJKLMNOP-0000001'
    const file = await downloadNewInvoice(page, number, { referenceNumber: reference })
    const column = pdfWords(file).filter((w) => w.x > 129 && w.top < 80)
    const overlapping = column.flatMap((a, i) =>
      column.slice(i + 1).filter((b) => a.x < b.right && b.x < a.right && a.top < b.bottom - 0.1 && b.top < a.bottom - 0.1).map((b) => `${a.text}/${b.text}`),
    )
    assert.deepEqual(overlapping, [])
    const values = column.filter((w) => Math.abs(w.right - 190) < 0.6).map((w) => w.text)
    assert.ok(values.includes(number), values.join(' '))
    assert.ok(values.includes(reference), values.join(' '))
    await context.close()
  })
})

describe('an invoice is locked once', () => {
  test('an editor left open on it is refused, says so and shows the stored document read-only', async () => {
    const now = new Date().toISOString()
    const created = await sql(
      `INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, invoice_date, total_amount, status, currency, created_at, updated_at)
       VALUES ('twice-1', 'INV-TWICE-1', 1, 'Jana Nováková', ?, 119, 'sent', 'EUR', ?, ?)`,
      [now.slice(0, 10), now, now],
    )
    const id = created.lastInsertId
    await sql(
      `INSERT INTO invoice_items (uuid, invoice_id, position, description, quantity, unit, unit_price, tax_rate, discount, total)
       VALUES ('twice-1-1', ?, 1, 'Work', 1, 'hour', 100, 19, 0, 100)`,
      [id],
    )
    const first = await open(`/invoices/${id}`)
    const second = await open(`/invoices/${id}`)
    for (const { page } of [first, second]) await page.locator('[data-editable]').waitFor()

    await first.page.click('[data-download]')
    await first.page.locator('[data-locked-box]').waitFor()
    const [locked] = await sql('SELECT locked_at, pdf_data FROM invoices WHERE id = ?', [id])
    const lockRows = () => sql("SELECT COUNT(*) AS n FROM sync_outbox WHERE entity_uuid = 'twice-1' AND operation = 'lock'")
    // the outbox row follows the lock's commit
    await until(async () => (await lockRows())[0].n === 1, 'the lock in the outbox')

    // its own document first, then the stored one over it
    const written = fileWritten(second.page, 2)
    await second.page.click('[data-download]')
    await second.page.getByText('This invoice was locked in another window in the meantime.').waitFor()
    await second.page.locator('[data-locked-box]').waitFor()
    await written
    assert.equal(await second.page.locator('[data-editable]').count(), 0)
    assert.deepEqual((await sql('SELECT locked_at, pdf_data FROM invoices WHERE id = ?', [id]))[0], locked)
    assert.equal((await lockRows())[0].n, 1)
    // the file the second window chose holds the document the invoice was locked with
    const file = join(host.saveDir, 'Invoice_INV-TWICE-1.pdf')
    assert.deepEqual(readFileSync(file), Buffer.from(locked.pdf_data, 'base64'))
    await first.context.close()
    await second.context.close()
  })
})

/** What a reader of the file sees of it: its text, its fonts, qpdf's verdict and the payment
 *  codes on its first page drawn at 300 dpi. */
function readDocument(file) {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-read-'))
  try {
    execFileSync('pdftoppm', ['-r', '300', '-f', '1', '-l', '1', '-png', file, join(dir, 'page')])
    let code = null
    try {
      code = execFileSync('zbarimg', ['-q', '--raw', '-Sbinary', join(dir, 'page-1.png')], { stdio: ['ignore', 'pipe', 'ignore'] }).toString('utf8')
    } catch {
      // no code on the page
    }
    const fonts = execFileSync('pdffonts', [file], { encoding: 'utf8' })
      .split('\n')
      .slice(2)
      .filter((l) => l.trim())
      .map((l) => {
        const c = l.trim().split(/\s+/)
        return { name: c[0], emb: c.at(-5), sub: c.at(-4) }
      })
    const qpdf = execFileSync('qpdf', ['--check', file], { encoding: 'utf8' })
    return { text: pdfText(file), code, fonts, qpdf }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

const setCompany = (fields) =>
  sql(`UPDATE company_info SET ${Object.keys(fields).map((k) => `${k} = ?`).join(', ')} WHERE user_id = 1`, Object.values(fields))

describe('documents for every customer and every bank', () => {
  after(() => setCompany({ iban: 'DE89 3704 0044 0532 0130 00', bic: 'COBADEFFXXX', company_name: 'Dvořák Consulting' }))

  test('Greek, Cyrillic and Latin names print whole, in tagged subsets, with a code that scans at 300 dpi', async () => {
    await setCompany({ iban: 'de89 3704 0044 0532 0130 00', bic: 'coba de ff xxx' })
    const { page, problems, context } = await open('/invoices/new')
    const name = 'Γιώργος Παπαδόπουλος / Иван Петров / Şişli İzmir / Ștefan Țăranu'
    const file = await downloadNewInvoice(page, 'INV-SCRIPTS-1', { customerCity: 'Αθήνα' })
    await page.fill('input[name="customerName"]', name)
    await page.locator('[data-item] [data-product-suggestions] input').first().fill('Ελληνικά / Кириллица')
    const written = fileWritten(page)
    await page.click('[data-download]')
    await written
    const { text, code, fonts, qpdf } = readDocument(file)
    for (const words of ['Γιώργος Παπαδόπουλος', 'Иван Петров', 'Şişli İzmir', 'Ștefan', 'Țăranu', 'Ελληνικά / Кириллица', 'Αθήνα']) {
      assert.ok(text.includes(words), words)
    }
    assert.deepEqual(
      fonts.map((f) => [f.name.replace(/^[A-Z]{6}\+/, 'TAG+'), f.emb, f.sub]),
      [
        ['TAG+LiberationSans', 'yes', 'yes'],
        ['TAG+LiberationSans-Bold', 'yes', 'yes'],
      ],
    )
    assert.match(qpdf, /No syntax or stream encoding errors/)
    assert.equal(code, 'BCD\n002\n1\nSCT\nCOBADEFFXXX\nDvořák Consulting\nDE89370400440532013000\nEUR119.00\n\n\nINV-SCRIPTS-1\n')
    assert.deepEqual([...problems.pageErrors, ...problems.consoleErrors], [])
    await context.close()
  })

  test('a name the font cannot draw is named in the editor, in German, and no document is made until it changes', async () => {
    const { page, problems, context } = await openSignedIn(browser, host, USER, '/invoices/new', { locale: 'de' })
    await page.waitForFunction(() => document.querySelector('input[name="invoiceNumber"]')?.value)
    await page.fill('input[name="customerName"]', '王小明 Trading')
    await page.click('[data-add-item]')
    await page.locator('[data-item] [data-product-suggestions] input').first().fill('شركة')
    await page.locator('[data-item] [data-field="unitPrice"]').first().fill('100')
    assert.deepEqual(await page.locator('[data-unprintable-field]').allTextContents(), [
      'Name: 王 小 明',
      'Position 1 (Beschreibung): ش ر ك ة',
    ])
    await page.click('[data-preview]')
    await page.getByText('Das Dokument kann nicht erstellt werden').first().waitFor()
    assert.equal(await page.locator('[data-pdf-page-box]').count(), 0)
    await page.fill('input[name="customerName"]', 'Wang Xiaoming Trading')
    await page.locator('[data-item] [data-product-suggestions] input').first().fill('Beratung')
    assert.equal(await page.locator('[data-unprintable]').count(), 0)
    await page.click('[data-preview]')
    await page.waitForSelector('[data-pdf-page-box] canvas')
    assert.deepEqual([...problems.pageErrors, ...problems.consoleErrors], [])
    await context.close()
  })

  test('an IBAN with wrong check digits is named in settings; its invoices say why they get no code and have none', async () => {
    const { page, problems, context } = await openSignedIn(browser, host, USER, '/settings', { locale: 'de' })
    await page.locator('[data-view="SettingsView"][data-loaded="true"]').waitFor()
    await page.fill('input[name="iban"]', 'DE00 1234 5678 0000 0000 00')
    await page.locator('input[name="bic"]').focus()
    await page.keyboard.type('COBADEFFXX')
    await page.keyboard.press('Tab')
    assert.equal(
      await page.locator('[data-bank-problem="iban"]').textContent(),
      'Die Prüfziffern stimmen nicht: Ein Zeichen ist vertippt, oder zwei sind vertauscht.',
    )
    assert.match(await page.locator('[data-bank-problem="bic"]').textContent(), /Eine BIC hat 8 oder 11 Zeichen; diese hat 21\./)
    await page.fill('input[name="bic"]', 'COBADEFFXXX')
    await page.click('[data-test="save-settings"]')
    await page.getByText('Einstellungen gespeichert').waitFor()
    const [row] = await sql('SELECT iban, bic FROM company_info WHERE user_id = 1')
    assert.deepEqual(row, { iban: 'DE00 1234 5678 0000 0000 00', bic: 'COBADEFFXXX' })

    await page.goto(host.url + '/invoices/new')
    await page.locator('[data-payment-code-note]').waitFor()
    assert.match(await page.locator('[data-payment-code-note]').textContent(), /keinen Zahlungscode.*Prüfziffern stimmen nicht/)
    const { code, text } = readDocument(await downloadNewInvoice(page, 'INV-NOCODE-1'))
    assert.equal(code, null)
    assert.ok(!text.includes('Zum Bezahlen scannen'))
    assert.ok(text.includes('IBAN: DE00 1234 5678 0000 0000 00'))
    assert.deepEqual([...problems.pageErrors, ...problems.consoleErrors], [])
    await context.close()
  })
})

describe('what a screen runs', () => {
  test('the home screen runs without the PDF viewer’s library; the editor that shows documents runs it', async () => {
    const { page, context } = await open('/')
    await page.waitForSelector('[data-view="HomeView"]')
    assert.equal(await page.evaluate(() => 'pdfjsLib' in globalThis), false)
    await page.goto(host.url + '/invoices/new')
    await page.waitForSelector('[data-view="NewInvoiceView"]')
    assert.equal(await page.evaluate(() => 'pdfjsLib' in globalThis), true)
    await context.close()
  })
})
