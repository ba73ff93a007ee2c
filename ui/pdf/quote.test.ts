// @vitest-environment node
import { expect, test, vi } from 'vitest'
import { buildQuotePdf, type QuotePdfInput } from './quote'
import { documentBytes } from './layout'
import { probePdf } from './testing/pdfProbe'
import { COMPANY, identity, invoiceInput, item, translate, unitLabel } from './testing/fixtures'

vi.setConfig({ testTimeout: 60_000 })

function quoteInput(over: Partial<QuotePdfInput> = {}): QuotePdfInput {
  const { invoiceNumber: _n, invoiceDate: _d, deliveryDate: _dd, dueDate: _due, referenceNumber: _r, ...rest } = invoiceInput({
    items: over.items,
  })
  return { ...rest, quoteNumber: 'A-2024-0003', quoteDate: '2024-03-01', validUntil: '', footerText: '', ...over }
}

async function build(input: QuotePdfInput) {
  return probePdf(documentBytes(await buildQuotePdf(input, translate, identity, identity, unitLabel)).bytes)
}
const near = (actual: number | undefined, expected: number) => expect(actual).toBeCloseTo(expected, 0.6)

test('a quote without valid-until date: two rows, its title, no payment code, the closing lines', async () => {
  const pdf = await build(quoteInput())
  expect(pdf.find('Valid')).toBeUndefined()
  near(pdf.find('Date')?.baseline, 38)
  near(pdf.find('Number')?.baseline, 43)
  expect(pdf.text).toContain('Quote Nr. A-2024-0003')
  expect(pdf.codes).toHaveLength(0)
  expect(pdf.shapes.filter((s) => s.kind === 'image')).toHaveLength(0)
  expect(COMPANY.iban).toBeTruthy()
  const validity = pdf.find('This')!
  expect(validity.size).toBe(8)
  expect(pdf.text).toContain('This quote is valid until the date shown above.')
  near(pdf.all('Thank').at(-1)?.baseline, validity.baseline + 4)
})

test('the totals block moves to a new page when fewer than 50 mm are left', async () => {
  const items = Array.from({ length: 16 }, (_, i) => item({ position: i + 1, description: `Task ${i + 1}` }))
  const pdf = await build(quoteInput({ items, validUntil: '2024-03-31' }))
  near(pdf.find('Valid')?.baseline, 48)
  const net = pdf.find('Net')!
  const lastItem = pdf.all('Task').at(-1)!
  expect(net.page).toBe(2)
  expect(lastItem.page).toBe(1)
  expect(lastItem.baseline + 50).toBeGreaterThan(262)
  expect(net.size).toBe(9)
  for (let page = 1; page <= pdf.pages; page++) expect(pdf.all('IBAN:', page)).toHaveLength(1)
})
