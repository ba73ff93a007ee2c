// @vitest-environment node
// The invoice document read back with poppler-utils and zbar-tools.
import { describe, expect, test, vi } from 'vitest'
import { buildInvoicePdf, generateInvoicePdfDataUri, type InvoicePdfInput } from './invoice'
import { EPC_MAX_BYTES, buildEpcPayload } from './epc'
import { documentBytes, formatPdfCurrency } from './layout'
import { MISSING_GLYPH, printableText, unprintableCharacters } from './fonts'
import { paymentCodeSymbol } from './paymentCode'
import { ibanProblem } from './bankAccount'
import { probePdf, type PdfProbe, type Word } from './testing/pdfProbe'
import {
  COMPANY,
  JPEG_LOGO,
  LOGO_PIXELS,
  SVG_LOGO,
  identity,
  invoiceInput,
  item,
  pngDataUrl,
  translate,
  unitLabel,
} from './testing/fixtures'
import { computeTotals } from '@/documents/totals'
import { invoicePlaceholderValues, substitutePlaceholders } from '@/documents/placeholders'
import en from '@/i18n/en'

// Each case builds a document and reads it back with three external programs.
vi.setConfig({ testTimeout: 60_000 })

async function build(input: InvoicePdfInput, substitute = identity): Promise<PdfProbe> {
  const doc = await buildInvoicePdf(input, translate, identity, substitute, unitLabel)
  return probePdf(documentBytes(doc).bytes)
}

const near = (actual: number | undefined, expected: number) => expect(actual).toBeCloseTo(expected, 0.6)

describe('layout checkpoints', () => {
  test('address block, right column, title, table bar and first item without logo', async () => {
    const pdf = await build(invoiceInput())
    // sender line and first right-column row share the top of the address block
    near(pdf.find('Dvořák')?.baseline, 38)
    near(pdf.find('Date')?.baseline, 38)
    expect(pdf.find('Date')?.size).toBe(9)
    near(pdf.find('Łukasz')?.baseline, 48)
    near(pdf.find('ul.')?.baseline, 53)
    near(pdf.find('90-001')?.baseline, 58)
    near(pdf.find('Poland')?.baseline, 63)
    const rows = ['Delivery', 'Number', 'Reference', 'Due'].map((w) => pdf.find(w)?.baseline)
    rows.forEach((y, i) => near(y, 43 + 5 * i))
    // values end at the right margin
    near(pdf.find('PO-17')?.right, 190)
    const title = pdf.all('INV-2024-0007').find((w) => w.size === 12)
    near(title?.baseline, 83)
    const bar = pdf.shapes.find((s) => s.kind === 'rect')!
    near(bar.top, 101)
    near(bar.top + bar.height, 109)
    near(bar.x, 20)
    near(bar.width, 170)
    const firstItem = pdf.all('Consulting', 1).find((w) => w.size === 9)
    near(firstItem?.baseline, 114)
    near(firstItem?.x, 30)
  })

  test.each([
    { name: 'wide logo 400 x 100', logo: pngDataUrl(400, 100), box: { width: 40, height: 10 }, top: 48 },
    { name: 'square logo 100 x 100', logo: pngDataUrl(100, 100), box: { width: 20, height: 20 }, top: 58 },
    { name: 'SVG logo where nothing can draw it', logo: SVG_LOGO, box: null, top: 38 },
  ])('$name', async ({ logo, box, top }) => {
    const pdf = await build(invoiceInput({ companyInfo: { ...COMPANY, iban: null, logo } }))
    const images = pdf.shapes.filter((s) => s.kind === 'image')
    if (box) {
      expect(images).toHaveLength(1)
      near(images[0].width, box.width)
      near(images[0].height, box.height)
      near(images[0].x + images[0].width, 190)
      near(images[0].top, 20)
    } else {
      expect(images).toHaveLength(0)
    }
    near(pdf.find('Dvořák')?.baseline, top)
  })

  test.each([
    {
      name: 'no discount: six columns, totals labels at 100',
      items: [item(), item({ position: 2, taxRate: 7 })],
      discountTitle: false,
      totalsX: 100,
      priceRight: 147,
    },
    {
      name: 'one discount: seven columns, "-" for the others, totals labels at 110',
      items: [item({ discount: 5 }), item({ position: 2, taxRate: 7 })],
      discountTitle: true,
      totalsX: 110,
      priceRight: 127,
    },
  ])('$name', async ({ items, discountTitle, totalsX, priceRight }) => {
    const pdf = await build(invoiceInput({ items }))
    expect(!!pdf.find('Discount')).toBe(discountTitle)
    if (discountTitle) {
      near(pdf.find('Discount')?.x, 150)
      near(pdf.find('5%')?.x, 150)
      near(pdf.find('-', 1)?.x, 150)
    }
    near(pdf.find('Net')?.x, totalsX)
    near(pdf.find('€100.00')?.right, priceRight)
  })

  describe('long values in the right column stay inside it', () => {
    const overlap = (a: Word, b: Word) =>
      a.x < b.right - 0.05 && b.x < a.right - 0.05 && a.top < b.bottom - 0.05 && b.top < a.bottom - 0.05

    test.each([
      { name: 'a 23-character invoice number', invoiceNumber: 'INV-2024-00000000000123', referenceNumber: 'PO-17' },
      { name: 'a 32-character reference number', invoiceNumber: 'INV-2024-0007', referenceNumber: 'PO-2024-ABCDEFGHIJKLMNOP-0000001' },
      { name: 'a reference wider than the column', invoiceNumber: 'INV-2024-00000000000123', referenceNumber: 'X'.repeat(45) },
    ])('$name', async ({ invoiceNumber, referenceNumber }) => {
      const pdf = await build(invoiceInput({ invoiceNumber, referenceNumber }))
      const column = pdf.words.filter((w) => w.page === 1 && w.x >= 129 && w.baseline < 80)
      for (const [i, a] of column.entries()) {
        expect(a.right, a.text).toBeLessThanOrEqual(190.5)
        expect(a.size, a.text).toBeGreaterThanOrEqual(8)
        for (const b of column.slice(i + 1)) expect(overlap(a, b), `${a.text} / ${b.text}`).toBe(false)
      }
      // the values, right-aligned, read whole and in their order
      const values = column.filter((w) => Math.abs(w.right - 190) < 0.6).sort((a, b) => a.baseline - b.baseline)
      expect(values.map((w) => w.text).join('')).toBe(`2024-03-012024-03-01${invoiceNumber}${referenceNumber}2024-03-15`)
      // the title under the column still carries the whole number
      const title = pdf.all('Nr.').find((w) => w.size === 12)!
      expect(title.baseline).toBeGreaterThan(values.at(-1)!.baseline + 14.5)
      expect(pdf.text).toContain(`Invoice Nr. ${invoiceNumber}`)
    })
  })

  test('discounted line prints the price before and the total after discount', async () => {
    const pdf = await build(invoiceInput({ items: [item({ quantity: 2, unitPrice: 100, discount: 10 })] }))
    near(pdf.find('€100.00')?.right, 127)
    const totals = pdf.all('€180.00')
    near(totals[0].right, 185)
    near(pdf.find('2')?.x, 90)
    expect(pdf.find('h')!.x).toBeGreaterThan(pdf.find('2')!.right)
  })

  test('items run onto new pages under the logo block, with the page footer on every page', async () => {
    const items = Array.from({ length: 40 }, (_, i) =>
      item({ position: i + 1, description: `Task ${i + 1}`, notes: i % 3 === 0 ? 'Prepared and reviewed' : null }),
    )
    const logo = pngDataUrl(400, 100)
    const pdf = await build(invoiceInput({ items, companyInfo: { ...COMPANY, logo } }))
    expect(pdf.pages).toBeGreaterThanOrEqual(2)
    for (let page = 1; page <= pdf.pages; page++) {
      const footerRule = pdf.shapes.find((s) => s.page === page && s.kind === 'line' && Math.abs(s.top - 267) < 0.3)
      expect(footerRule, `rule on page ${page}`).toBeDefined()
      const companyLine = pdf.all('Consulting', page).find((w) => w.size === 7)
      near(companyLine?.baseline, 272)
      near(pdf.all('IBAN:', page)[0]?.baseline, 280)
      expect(pdf.shapes.filter((s) => s.page === page && s.kind === 'image').length).toBeGreaterThanOrEqual(1)
      // nothing of the content runs into the footer band
      const content = pdf.words.filter((w) => w.page === page && w.size >= 8)
      for (const w of content) expect(w.baseline).toBeLessThanOrEqual(262.5)
    }
    // page 2 continues below the repeated logo block (20 + 10 + 18), in 9 pt, without a table header
    const first = pdf.words.find((w) => w.page === 2 && w.text.startsWith('Task'))!
    near(first.baseline, 48)
    expect(first.size).toBe(9)
    expect(pdf.find('Pos.', 2)).toBeUndefined()
    // every item was printed
    for (let i = 1; i <= 40; i++) expect(pdf.text).toContain(`Task ${i} `)
  })

  test('long descriptions and notes wrap inside their column and are printed whole', async () => {
    const description = 'Migration of the customer database including data cleansing and verification'
    const notes =
      'First line of notes that goes on. Second part of the notes keeps going. Third part with more words. ' +
      'Fourth part still more. Fifth part ends here.'
    const pdf = await build(invoiceInput({ items: [item({ description, notes }), item({ position: 2, description: 'Next' })] }))
    const descriptionWords = description.split(' ')
    for (const word of descriptionWords) {
      const w = pdf.find(word)!
      expect(w, word).toBeDefined()
      expect(w.right).toBeLessThanOrEqual(98.5)
    }
    for (const word of ['First', 'Second', 'Third', 'Fourth', 'Fifth', 'here.']) expect(pdf.find(word), word).toBeDefined()
    // the notes start under the last description line, the next item under the notes
    const lastDescription = pdf.find('verification')!
    const firstNotes = pdf.find('First')!
    const lastNotes = pdf.find('here.')!
    expect(firstNotes.baseline).toBeGreaterThan(lastDescription.baseline + 4)
    expect(firstNotes.size).toBe(8)
    expect(pdf.find('Next')!.baseline).toBeGreaterThan(lastNotes.baseline + 4)
  })

  test('names in Polish and Czech print as typed', async () => {
    const pdf = await build(
      invoiceInput({ customerName: 'Zdeněk Dvořák', items: [item({ description: 'Szkolenie w Łodzi — Ćwiczenia' })] }),
    )
    for (const word of ['Zdeněk', 'Dvořák', 'Łodzi', 'Ćwiczenia', 'Łódź', 'Hauptstraße']) {
      expect(pdf.find(word), word).toBeDefined()
    }
  })

  test('tax groups print whole rates ascending, and a footer that does not fit moves whole', async () => {
    const many = Array.from({ length: 21 }, (_, i) => item({ position: i + 1, taxRate: i === 0 ? 19 : 7 }))
    const footerText = Array.from({ length: 8 }, (_, i) => `Footer line ${i + 1}`).join('\n')
    const pdf = await build(invoiceInput({ items: many, footerText }))
    const seven = pdf.words.find((w) => w.text === '7%:')!
    const nineteen = pdf.words.find((w) => w.text === '19%:')!
    expect(seven.page === nineteen.page && seven.baseline < nineteen.baseline).toBe(true)
    const lines = pdf.all('Footer')
    expect(lines).toHaveLength(8)
    expect(new Set(lines.map((l) => l.page)).size).toBe(1)
  })

  test('placeholders are replaced in header and footer', async () => {
    const substitute = (text: string) => text.replace('{due_date}', '3/15/2024')
    const pdf = await build(invoiceInput(), substitute)
    expect(pdf.text).toContain('Please pay by 3/15/2024.')
  })

  test('a footer line whose placeholders have no value is left out of the document', async () => {
    const values = (dueDate: string) =>
      invoicePlaceholderValues({
        dueDate,
        deliveryDate: '',
        invoiceDate: '3/1/2024',
        invoiceNumber: 'INV-2024-0007',
        referenceNumber: '',
        customerName: 'Łukasz Wójcik',
        contactPerson: 'Ada L.',
        totalAmount: '€119.00',
        netAmount: '€100.00',
      })
    const footerText = en.invoice.default_footer
    const without = await build(invoiceInput({ dueDate: '', footerText }), (t) => substitutePlaceholders(t, values('')))
    expect(without.text).not.toMatch(/due by/)
    expect(without.text).toContain('stating the invoice number.')
    expect(without.text).toContain('Best regards,')
    expect(without.text).toContain('Ada L.')
    const withDate = await build(invoiceInput({ footerText }), (t) => substitutePlaceholders(t, values('3/15/2024')))
    expect(withDate.text).toContain('The invoice amount is due by 3/15/2024.')
  })

  test('without company: no logo, no sender line, no page footer, no payment code', async () => {
    const pdf = await build(invoiceInput({ companyInfo: null }))
    expect(pdf.shapes.filter((s) => s.kind === 'image')).toHaveLength(0)
    expect(pdf.words.filter((w) => w.size === 7)).toHaveLength(0)
    near(pdf.find('Łukasz')?.baseline, 48)
  })
})

describe('figures add up', () => {
  test.each([
    {
      name: '10.00 at 7 % and 11.50 at 19 %',
      items: [item({ unitPrice: 10, taxRate: 7 }), item({ position: 2, unitPrice: 11.5, taxRate: 19 })],
      printed: ['€21.50', '€0.70', '€2.19', '€24.39'],
      code: 'EUR24.39',
    },
    {
      name: 'three lines of 0.333 at 19 % round per line',
      items: [1, 2, 3].map((p) => item({ position: p, unitPrice: 0.333, taxRate: 19 })),
      printed: ['€0.99', '€0.19', '€1.18'],
      code: 'EUR1.18',
    },
    {
      name: 'the editor example: 2 x 100 less 10 % at 19 % and 50 at 7 %',
      items: [item({ quantity: 2, discount: 10 }), item({ position: 2, unitPrice: 50, taxRate: 7 })],
      printed: ['€230.00', '€3.50', '€34.20', '€267.70'],
      code: 'EUR267.70',
    },
  ])('$name', async ({ items, printed, code }) => {
    const input = invoiceInput({ items })
    const pdf = await build(input)
    for (const amount of printed) expect(pdf.text, amount).toContain(amount)
    const lines = pdf.codes[0].toString('utf8').split('\n')
    expect(lines[7]).toBe(code)
    expect(`EUR${input.grossTotal.toFixed(2)}`).toBe(code)
  })
})

test('amounts follow the document language, numbers keep their point', async () => {
  const items = [item({ quantity: 1.5, unitPrice: 1000, taxRate: 7.5 })]
  const pdf = await build(invoiceInput({ items, locale: 'de' }))
  expect(pdf.text).toMatch(/1\.500,00\s€/)
  expect(pdf.text).toMatch(/112,50\s€/)
  expect(pdf.text).toContain('1.5 h')
  expect(pdf.text).toContain('7.5%')
})

describe('payment code', () => {
  const base = { company_name: 'Müller & Söhne GmbH', iban: 'DE89 3704 0044 0532 0130 00', bic: 'COBA DEFF XXX' }

  test.each([
    {
      name: 'with BIC and umlauts',
      company: base,
      gross: 267.7,
      number: 'INV-2024-0007',
      payload: 'BCD\n002\n1\nSCT\nCOBADEFFXXX\nMüller & Söhne GmbH\nDE89370400440532013000\nEUR267.70\n\n\nINV-2024-0007\n',
    },
    {
      name: 'without BIC',
      company: { ...base, bic: null },
      gross: 0.01,
      number: 'INV-1',
      payload: 'BCD\n002\n1\nSCT\n\nMüller & Söhne GmbH\nDE89370400440532013000\nEUR0.01\n\n\nINV-1\n',
    },
    {
      name: 'largest amount, long name cut at 70 characters, number at 140',
      company: { ...base, company_name: 'N'.repeat(80) },
      gross: 999999999.99,
      number: 'X'.repeat(150),
      payload: `BCD\n002\n1\nSCT\nCOBADEFFXXX\n${'N'.repeat(70)}\nDE89370400440532013000\nEUR999999999.99\n\n\n${'X'.repeat(140)}\n`,
    },
  ])('$name', async ({ company, gross, number, payload }) => {
    expect(buildEpcPayload(company, gross, 'EUR', number)).toBe(payload)
  })

  test.each([
    { name: 'no IBAN', company: { ...base, iban: '  ' }, gross: 10, currency: 'EUR' },
    { name: 'no beneficiary name', company: { ...base, company_name: ' ' }, gross: 10, currency: 'EUR' },
    { name: 'Swiss francs', company: base, gross: 10, currency: 'CHF' },
    { name: 'zero amount', company: base, gross: 0.004, currency: 'EUR' },
    { name: 'amount too large', company: base, gross: 1e9, currency: 'EUR' },
    { name: 'credit note', company: base, gross: -5, currency: 'EUR' },
  ])('no code: $name', ({ company, gross, currency }) => {
    expect(buildEpcPayload(company, gross, currency, 'INV-1')).toBeNull()
  })

  test('a line break in a field cannot shift the lines', () => {
    const payload = buildEpcPayload({ ...base, company_name: 'A\nB' }, 1, 'EUR', 'INV\n1')!
    expect(payload.split('\n')).toHaveLength(12)
    expect(payload.split('\n')[5]).toBe('A B')
  })

  test('the code in the document decodes byte for byte; the footer keeps the IBAN as typed', async () => {
    const input = invoiceInput({ companyInfo: { ...COMPANY, company_name: 'Łódzkie Usługi Sp. z o.o.' } })
    const pdf = await build(input)
    expect(pdf.codes).toHaveLength(1)
    const expected = buildEpcPayload(input.companyInfo, input.grossTotal, 'EUR', input.invoiceNumber)!
    expect(pdf.codes[0].equals(Buffer.from(expected, 'utf8'))).toBe(true)
    // drawn as shapes, not as an image, 22 mm square at the left margin under the totals rule
    expect(pdf.shapes.filter((s) => s.kind === 'image')).toHaveLength(0)
    const code = pdf.shapes.find((s) => s.kind === 'code')!
    near(code.x, 20)
    near(code.width, 22)
    near(code.height, 22)
    const rule = pdf.shapes.find((s) => s.kind === 'line' && Math.abs(s.top - (code.top - 5)) < 0.3)
    expect(rule, 'the totals rule 5 above the code').toBeDefined()
    const caption = pdf.all('Scan')[0]
    near(caption.baseline, code.top + 25)
    near((caption.x + pdf.all('pay')[0].right) / 2, 31)
    expect(pdf.text).toContain('IBAN: DE89 3704 0044 0532 0130 00')
  })

  test.each([
    { name: 'without IBAN', over: { companyInfo: { ...COMPANY, iban: null } } },
    { name: 'in US dollars', over: { currency: 'USD' } },
  ])('no code in the document $name', async ({ over }) => {
    const pdf = await build(invoiceInput(over))
    expect(pdf.codes).toHaveLength(0)
    expect(pdf.find('Scan')).toBeUndefined()
  })
})

describe('the file as a reader sees it', () => {
  test('declares only the two faces it prints, each an embedded subset named with its tag', async () => {
    const pdf = await build(invoiceInput())
    expect(pdf.fonts).toHaveLength(2)
    const [regular, bold] = pdf.fonts
    expect(regular.name).toMatch(/^[A-Z]{6}\+LiberationSans$/)
    expect(bold.name).toMatch(/^[A-Z]{6}\+LiberationSans-Bold$/)
    for (const font of pdf.fonts) expect(font, font.name).toMatchObject({ embedded: true, subset: true })
    expect(pdf.qpdf.ok, pdf.qpdf.output).toBe(true)
  })

  test('a tag stays the same for the same subset and changes with the glyphs', async () => {
    const names = async (over: Partial<InvoicePdfInput>) => (await build(invoiceInput(over))).fonts.map((f) => f.name)
    const first = await names({})
    expect(await names({})).toEqual(first)
    // the same letters in another order and place make the same subset
    expect(await names({ customerCity: 'źdŁó' })).toEqual(first)
    const greek = await names({ customerName: 'Γιώργος' })
    expect(greek[0]).not.toBe(first[0])
    expect(greek[1]).toBe(first[1])
  })

  test('a one-page invoice with a logo and the payment code stays under 120 KB, its images compressed', async () => {
    const input = invoiceInput({ companyInfo: { ...COMPANY, logo: pngDataUrl(360, 120, LOGO_PIXELS) } })
    const pdf = await build(input)
    expect(pdf.pages).toBe(1)
    expect(pdf.size).toBeLessThan(120 * 1024)
    expect(pdf.images.map((i) => [i.width, i.height, i.enc])).toEqual([[360, 120, 'image']])
    for (const image of pdf.images) expect(image.ratio).toBeLessThan(50)
    // the code still reads as the same payload
    expect(pdf.codes.map((c) => c.toString('utf8'))).toEqual([
      buildEpcPayload(input.companyInfo, input.grossTotal, 'EUR', input.invoiceNumber),
    ])
  })

  test('a JPEG logo is stored as its own data', async () => {
    const pdf = await build(invoiceInput({ companyInfo: { ...COMPANY, iban: null, logo: JPEG_LOGO } }))
    expect(pdf.images.map((i) => [i.width, i.height, i.enc])).toEqual([[48, 16, 'jpeg']])
    expect(pdf.jpegs).toEqual([Buffer.from(JPEG_LOGO.split(',')[1], 'base64')])
  })
})

test('the data URI carries the default file name and a PDF', async () => {
  const uri = await generateInvoicePdfDataUri(invoiceInput(), translate, identity, identity, unitLabel)
  expect(uri.startsWith('data:application/pdf;filename=generated.pdf;base64,')).toBe(true)
  const bytes = Buffer.from(uri.split(',')[1], 'base64')
  expect(bytes.subarray(0, 5).toString()).toBe('%PDF-')
  expect(computeTotals([item()]).grossTotal).toBe(119)
})

describe('names in every script', () => {
  test.each([
    { script: 'Latin', name: 'Şişli İzmir / Ștefan Țăranu', item: 'Dvořák Straße Łódź' },
    { script: 'Greek', name: 'Γιώργος Παπαδόπουλος', item: 'Ελληνικά μαθήματα' },
    { script: 'Cyrillic', name: 'Иван Петров / Ђорђе Јовановић', item: 'Кириллица Ґанок Їжак' },
  ])('$script: every letter is printed as typed', async ({ name, item: description }) => {
    const pdf = await build(invoiceInput({ customerName: name, items: [item({ description })] }))
    expect(pdf.text).toContain(name)
    expect(pdf.text).toContain(description)
    expect(unprintableCharacters(name + description)).toEqual([])
  })

  test.each([
    { script: 'Han', name: '王小明 Trading', missing: ['王', '小', '明'] },
    { script: 'Arabic', name: 'شركة Nour', missing: ['ش', 'ر', 'ك', 'ة'] },
    { script: 'Hebrew', name: 'דוד Cohen', missing: ['ד', 'ו'] },
  ])('$script: the characters are named, and the document marks each and keeps the rest', async ({ name, missing }) => {
    expect(unprintableCharacters(name)).toEqual(missing)
    const pdf = await build(invoiceInput({ customerName: `${name} end`, items: [item({ description: `${name} item` })] }))
    const marked = printableText(name)
    expect(marked).toContain(MISSING_GLYPH)
    expect(pdf.text).toContain(`${marked} end`)
    expect(pdf.text).toContain(`${marked} item`)
  })

  test('a name written with combining marks prints composed; a tab prints as a blank', async () => {
    const pdf = await build(invoiceInput({ customerName: 'Jose\u0301 Mu\u0308ller', customerAddress: 'Rua\tNova 1' }))
    expect(pdf.text).toContain('José Müller')
    expect(pdf.text).toContain('Rua Nova 1')
    expect(unprintableCharacters('Jose\u0301\tMu\u0308ller\n')).toEqual([])
  })
})

describe('payment code at every size the standard allows', () => {
  const bytes = (text: string) => Buffer.byteLength(text, 'utf8')
  /** A company and an invoice number whose payload comes to `target` bytes (or more, to be cut):
   *  a short name and one-byte letters while 140 of them are enough, else a name of 70 two-byte
   *  letters and as many two-byte letters in the remittance line as it takes. */
  function sized(target: number) {
    for (const company_name of ['Müller & Söhne GmbH', 'Ä'.repeat(70)]) {
      const company = { ...COMPANY, company_name }
      const rest = target - bytes(buildEpcPayload(company, 119, 'EUR', '')!)
      if (rest <= 140) return { company, invoiceNumber: 'x'.repeat(rest) }
      if (company_name.length < 70) continue
      const two = Math.min(140, rest - 140)
      return { company, invoiceNumber: 'Ö'.repeat(two) + 'x'.repeat(Math.min(140 - two, rest - 2 * two)) }
    }
    throw new Error('unreachable')
  }

  test.each([100, 150, 201, 231, 280, 331, 332, 413])('a payload of %i bytes scans from the page at 300 dpi', async (target) => {
    const { company, invoiceNumber } = sized(target)
    const input = invoiceInput({ companyInfo: company, invoiceNumber })
    const payload = buildEpcPayload(company, input.grossTotal, 'EUR', invoiceNumber)!
    expect(bytes(payload)).toBe(Math.min(target, EPC_MAX_BYTES))
    expect(paymentCodeSymbol(payload).version).toBeLessThanOrEqual(13)
    const pdf = await build(input)
    expect(pdf.codes.map((c) => c.toString('utf8'))).toEqual([payload])
    const code = pdf.shapes.find((s) => s.kind === 'code')!
    near(code.x, 20)
    near(code.width, 22)
  })

  test('an over-long payload loses remittance text first, between characters, then the name', () => {
    const company = { ...COMPANY, company_name: 'Ä'.repeat(70) }
    const full = buildEpcPayload(company, 119, 'EUR', 'Ö'.repeat(140))!
    const lines = full.split('\n')
    expect(bytes(full)).toBeLessThanOrEqual(EPC_MAX_BYTES)
    expect(bytes(full)).toBeGreaterThanOrEqual(EPC_MAX_BYTES - 1)
    expect(lines[5]).toBe('Ä'.repeat(70))
    expect(lines[10]).toMatch(/^Ö+$/)
    // a name that alone takes the room: four-byte letters, and the longest IBAN
    const wide = { ...COMPANY, company_name: '𝔄'.repeat(70), iban: 'LC55 HEMM 0001 0001 0012 0012 0002 3015', bic: 'HEMMLCLC' }
    expect(ibanProblem(wide.iban)).toBeNull()
    const cut = buildEpcPayload(wide, 999999999.99, 'EUR', 'INV-2024-0001')!.split('\n')
    expect(bytes(cut.join('\n'))).toBeLessThanOrEqual(EPC_MAX_BYTES)
    expect(cut[10]).toBe('')
    expect(cut[5]).toMatch(/^(𝔄)+$/u)
    expect(cut).toHaveLength(12)
    // with combining marks a letter stays whole
    const marks = buildEpcPayload({ ...company, company_name: 'e\u0301'.repeat(70) }, 1, 'EUR', 'u\u0308'.repeat(140))!
    expect(marks.split('\n')[10].normalize('NFD')).toMatch(/^(u\u0308)*$/)
  })
})

describe('IBAN and BIC as banks read them', () => {
  test.each([
    { form: 'spaced', iban: 'DE89 3704 0044 0532 0130 00', bic: 'COBA DE FF XXX', code: ['COBADEFFXXX', 'DE89370400440532013000'] },
    { form: 'lower case', iban: 'de89 3704 0044 0532 0130 00', bic: 'coba de ff xxx', code: ['COBADEFFXXX', 'DE89370400440532013000'] },
    { form: 'Greek', iban: 'GR16 0110 1250 0000 0001 2300 695', bic: 'ETHNGRAA', code: ['ETHNGRAA', 'GR1601101250000000012300695'] },
    { form: 'Bulgarian', iban: 'BG80 BNBG 9661 1020 3456 78', bic: 'BNBGBGSF', code: ['BNBGBGSF', 'BG80BNBG96611020345678'] },
    { form: 'Dutch, BIC not one', iban: 'NL91ABNA0417164300', bic: 'ABNA-NL-2A', code: ['', 'NL91ABNA0417164300'] },
    { form: 'wrong check digits', iban: 'DE00 1234 5678 0000 0000 00', bic: 'COBADEFFXXX', code: null },
    { form: 'one digit mistyped', iban: 'DE89 3704 0044 0532 0130 01', bic: 'COBADEFFXXX', code: null },
    { form: 'wrong length', iban: 'DE89 3704 0044 0532 0130 0', bic: 'COBADEFFXXX', code: null },
    { form: 'no IBAN country', iban: 'US89 3704 0044 0532 0130 00', bic: 'COBADEFFXXX', code: null },
  ])('$form', async ({ iban, bic, code }) => {
    const companyInfo = { ...COMPANY, iban, bic }
    const pdf = await build(invoiceInput({ companyInfo, locale: 'de' }))
    // the page footer keeps the account as it was typed
    expect(pdf.text).toContain(`IBAN: ${iban}`)
    if (!code) {
      expect(pdf.codes).toHaveLength(0)
      expect(pdf.shapes.filter((s) => s.kind === 'code')).toHaveLength(0)
      expect(pdf.find('Scan')).toBeUndefined()
      return
    }
    const lines = pdf.codes[0].toString('utf8').split('\n')
    expect([lines[4], lines[6]]).toEqual(code)
  })
})

describe('large amounts keep clear of their neighbours', () => {
  const overlap = (a: Word, b: Word) => a.x < b.right - 0.05 && b.x < a.right - 0.05 && a.top < b.bottom - 0.05 && b.top < a.bottom - 0.05

  test.each([
    { name: 'the largest payable amount, six columns, English', unitPrice: 999999999.99, discount: 0, locale: 'en', shrunk: false },
    { name: 'the largest payable amount, six columns, German', unitPrice: 999999999.99, discount: 0, locale: 'de', shrunk: false },
    { name: 'the largest payable amount, seven columns, German', unitPrice: 999999999.99, discount: 100, locale: 'de', shrunk: true },
    { name: 'a trillion, six columns', unitPrice: 1e12, discount: 0, locale: 'en', shrunk: true },
    { name: 'a trillion, seven columns, German', unitPrice: 1e12, discount: 5, locale: 'de', shrunk: true },
  ])('$name', async ({ unitPrice, discount, locale, shrunk }) => {
    const items = [item({ quantity: 1, unit: 'flat_rate', unitPrice, taxRate: 19, discount }), item({ position: 2, unitPrice: 1 })]
    const input = invoiceInput({ items, locale })
    const pdf = await build(input)
    const page = pdf.words.filter((w) => w.page === 1 && w.baseline > 100 && w.baseline < 262)
    for (const [i, a] of page.entries()) {
      for (const b of page.slice(i + 1)) expect(overlap(a, b), `${a.text} / ${b.text}`).toBe(false)
    }
    // every amount reads whole, right-aligned, no smaller than the other amounts unless it had to
    const unit = formatPdfCurrency(unitPrice, 'EUR', locale).replace(/\s/g, ' ')
    expect(pdf.text.replace(/\u00a0/g, ' ')).toContain(unit)
    const net = formatPdfCurrency(input.netTotal, 'EUR', locale).split(/\s/)[0]
    const netWords = pdf.all(net)
    expect(netWords.length).toBeGreaterThan(0)
    for (const w of netWords) expect(w.size).toBeGreaterThanOrEqual(7)
    const priceWord = pdf.all(formatPdfCurrency(unitPrice, 'EUR', locale).split(/\s/)[0])[0]
    if (!shrunk) expect(priceWord.size).toBe(9)
  })
})
