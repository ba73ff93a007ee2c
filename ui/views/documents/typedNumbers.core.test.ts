// Numbers typed into the editors' fields, through the real data layer: what each text stores in
// the interface's language, what the reopened document shows, and which texts no save takes.
import { beforeAll, describe, expect, it } from 'vitest'
import * as data from '@/data'
import { formatLocalNumber, readLocalNumber } from '@/components/localNumber'
import { row, rows, useCore } from '@/data/fixture.core'
import { editorItemFromStored, itemNumbersStorable, itemRecord, newEditorItem, type EditorItem } from './items'

useCore()

let user: number
beforeAll(async () => {
  user = await data.createUser('Numbers')
})

/** What a field holds once the text is typed: its number, 0 for an empty one, NaN for text no
 *  number is read from. */
function typed(text: string, locale: string): number {
  const r = readLocalNumber(text, locale)
  return r.kind === 'number' ? r.value : r.kind === 'empty' ? 0 : Number.NaN
}

/** Saves an invoice of one item whose unit price was typed as `text`; the stored item, or null
 *  when the editor refuses the save. */
async function saveTypedPrice(text: string, locale: string): Promise<data.InvoiceItem | null> {
  const item: EditorItem = { ...newEditorItem(0, 19), description: 'Typed', quantity: 2, unitPrice: typed(text, locale) }
  if (!itemNumbersStorable(item)) return null
  const id = await data.createInvoice(
    { invoice_number: `INV-T-${data.newUuid()}`, user_id: user, customer_name: 'Ada', invoice_date: '2025-03-01', total_amount: 0, status: 'draft' },
    [itemRecord(item, true)],
  )
  const [stored] = (await data.getInvoiceWithItems(id))!.items
  return stored
}

// [typed, stored unit price or null for refused, shown again]
const CASES: Record<string, [string, number | null, string?][]> = {
  de: [
    ['1,5', 1.5, '1,5'],
    ['12,34', 12.34, '12,34'],
    ['1.234,56', 1234.56, '1.234,56'],
    ['1.234', 1234, '1.234'],
    ['1.234.567,5', 1234567.5, '1.234.567,5'],
    ['12.34', 12.34, '12,34'],
    ['0.125', 0.125, '0,125'],
    ['12,', 12, '12'],
    [',5', 0.5, '0,5'],
    [' -3,5 ', -3.5, '-3,5'],
    ['', 0, '0'],
    ['1,2,3', null],
    ['1.2.3', null],
    ['1,234.56', null],
    ['12a', null],
    ['zwölf', null],
    ['1e5', null],
    ['-', null],
    ['1234567890123456', null],
  ],
  en: [
    ['1.5', 1.5, '1.5'],
    ['1,234.56', 1234.56, '1,234.56'],
    ['1,234', 1234, '1,234'],
    ['12,34', 12.34, '12.34'],
    ['1,5', 1.5, '1.5'],
    ['12.', 12, '12'],
    ['', 0, '0'],
    ['1.2.3', null],
    ['1,2,3', null],
    ['1.234,56', null],
    ['twelve', null],
    ['12 EUR', null],
  ],
}

describe.each(Object.keys(CASES))('a unit price typed in %s', (locale) => {
  it.each(CASES[locale])('"%s" stores %s and shows again as %s', async (text, stored, shown) => {
    const item = await saveTypedPrice(text, locale)
    if (stored === null) {
      expect(item).toBeNull()
      return
    }
    expect(item).toMatchObject({ unit_price: stored, quantity: 2 })
    expect(item!.total).toBeCloseTo(2 * stored, 9)
    expect(formatLocalNumber(editorItemFromStored(item!).unitPrice, locale)).toBe(shown)
  })
})

describe('rates and discounts are percentages', () => {
  it.each([
    ['de', '7,5', '12,5', true],
    ['de', '100', '0', true],
    ['en', '150', '0', false],
    ['en', '19', '-10', false],
    ['de', '-1', '0', false],
  ])('in %s a rate of "%s" with a discount of "%s" saves: %s', async (locale, rate, discount, saves) => {
    const item = { ...newEditorItem(0), unitPrice: 100, taxRate: typed(rate, locale), discount: typed(discount, locale) }
    expect(itemNumbersStorable(item)).toBe(saves)
    if (!saves) return
    const id = await data.createInvoice(
      { invoice_number: `INV-R-${data.newUuid()}`, user_id: user, customer_name: 'Ada', invoice_date: '2025-03-01', total_amount: 0, status: 'draft' },
      [itemRecord(item, true)],
    )
    const [stored] = await rows('SELECT tax_rate, discount, total FROM invoice_items WHERE invoice_id = ?', [id])
    expect(stored).toEqual({ tax_rate: item.taxRate, discount: item.discount, total: 100 - item.discount })
  })
})

describe('products and the company tax percentage', () => {
  it.each([
    ['de', '1.250,5', '7,5', 1250.5, 7.5],
    ['en', '1,250.5', '7.5', 1250.5, 7.5],
    ['de', '99.90', '19', 99.9, 19],
  ])('a product typed in %s as "%s" at "%s" %% stores %s and %s', async (locale, price, rate, storedPrice, storedRate) => {
    const id = await data.createProduct({
      user_id: user,
      name: `P ${data.newUuid()}`,
      description: null,
      unit_price: typed(price, locale),
      unit: 'hour',
      tax_rate: typed(rate, locale),
    })
    expect(await row('products', id)).toMatchObject({ unit_price: storedPrice, tax_rate: storedRate })
  })

  it('a company tax percentage of "16,5" in German is stored as 16.5', async () => {
    await data.saveCompanyInfo({ user_id: user, tax_percentage: typed('16,5', 'de') })
    expect((await data.getCompanyInfo(user))?.tax_percentage).toBe(16.5)
  })
})
