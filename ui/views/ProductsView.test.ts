import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { CompanyInfo, Product } from '@/data'
import * as data from '@/data'
import { notificationBus, type NotificationMessage } from '@/components/useNotification'
import ProductsView from './ProductsView.vue'
import { click, dialogWith, mountScreen, setNarrow, type } from '@/test/mountScreen'

vi.mock('@/data', () => ({
  listProductPage: vi.fn(),
  createProduct: vi.fn(),
  updateProduct: vi.fn(),
  deleteProduct: vi.fn(),
  getCompanyInfo: vi.fn(),
}))
const db = vi.mocked(data)

function product(id: number, name: string, extra: Partial<Product> = {}): Product {
  return {
    id,
    user_id: 1,
    name,
    description: null,
    unit_price: 0,
    unit: 'piece',
    tax_rate: 0,
    created_at: '',
    updated_at: '',
    uuid: `p${id}`,
    is_deleted: 0,
    ...extra,
  }
}

const CONSULTING = product(1, 'Consulting', { description: 'On site', unit_price: 12.5, unit: 'hour', tax_rate: 19 })
const SETUP = product(2, 'Setup', { unit_price: 300, unit: 'flat_rate', tax_rate: 7 })

let notes: NotificationMessage[]
const onNote = (m: NotificationMessage) => notes.push(m)

beforeEach(() => {
  vi.clearAllMocks()
  notes = []
  notificationBus.on('notify', onNote)
  db.listProductPage.mockResolvedValue([CONSULTING, SETUP])
  db.getCompanyInfo.mockResolvedValue(null)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  notificationBus.off('notify', onNote)
  vi.restoreAllMocks()
  setNarrow(false)
  localStorage.clear()
  document.body.innerHTML = ''
})

const open = (locale = 'en') => mountScreen(ProductsView, { at: '/products', locale })
const cells = (id: number) =>
  [...(document.querySelector(`tr[data-row="data"]:has([data-product-id="${id}"])`)?.querySelectorAll('td') ?? [])].map((td) =>
    td.textContent?.trim(),
  )
const action = (id: number, name: string) => document.querySelector(`[data-product-id="${id}"] [data-action="${name}"]`)
const form = () => dialogWith('[data-product-form]')
const field = (name: string) => form()?.querySelector<HTMLInputElement>(`[name="product-${name}"]`)
const save = () => click(form()?.querySelector('[data-dialog-confirm]'))

function choose(select: HTMLSelectElement | null | undefined, value: string) {
  select!.value = value
  select!.dispatchEvent(new Event('change'))
}

describe('the list', () => {
  it.each([
    ['en', ['Consulting', 'On site', '€12.50', 'h', '19%', ''], ['Setup', '', '€300.00', 'Flat Rate', '7%', '']],
    ['de', ['Consulting', 'On site', '12,50 €', 'h', '19%', ''], ['Setup', '', '300,00 €', 'Pauschale', '7%', '']],
  ])('in %s shows price, unit and rate in the table', async (locale, first, second) => {
    await open(locale)
    expect(cells(1).map((c) => c?.replace(/\u00a0/g, ' '))).toEqual(first)
    expect(cells(2).map((c) => c?.replace(/\u00a0/g, ' '))).toEqual(second)
  })

  it('shows cards with price per unit and the rate tag on a narrow window', async () => {
    setNarrow(true)
    await open()
    const card = document.querySelector('[data-product-card][data-product-id="1"]')!
    expect(card.querySelector('[data-price]')?.textContent?.trim()).toBe('€12.50 / h')
    expect(card.querySelector('[data-rate]')?.textContent?.trim()).toBe('19%')
    await click(card)
    expect(field('name')?.value).toBe('Consulting')
  })

  it('lists the stored user\'s products, or those of user 1', async () => {
    await open()
    expect(db.listProductPage).toHaveBeenCalledWith(1, null, 50)
    document.body.innerHTML = ''
    localStorage.setItem('user', JSON.stringify({ id: 3, name: 'Zoe' }))
    await open()
    expect(db.listProductPage).toHaveBeenLastCalledWith(3, null, 50)
  })
})

describe('the product dialog', () => {
  it.each([
    ['no company details', null, '0'],
    ['a company tax rate', { tax_percentage: 19 } as CompanyInfo, '19'],
    ['a company without a tax rate', { tax_percentage: null } as CompanyInfo, '0'],
  ])('with %s a new product starts at hour, price 0 and the company tax rate', async (_, info, rate) => {
    db.getCompanyInfo.mockResolvedValue(info)
    await open()
    await click(document.querySelector('[data-add-product]'))
    expect(form()?.textContent).toContain('Add Product')
    expect(field('unit')?.value).toBe('hour')
    expect(field('unit_price')?.value).toBe('0')
    expect(field('tax_rate')?.value).toBe(rate)
  })

  it('creates a product with the typed numbers as numbers', async () => {
    localStorage.setItem('user', JSON.stringify({ id: 5, name: 'Zoe' }))
    db.createProduct.mockResolvedValue(9)
    await open()
    await click(document.querySelector('[data-add-product]'))
    await type(field('name'), 'Audit')
    await type(field('unit_price'), '12.5')
    choose(field('unit') as unknown as HTMLSelectElement, 'piece')
    await type(field('tax_rate'), '')
    await save()
    expect(db.createProduct).toHaveBeenCalledWith({ name: 'Audit', description: '', unit_price: 12.5, unit: 'piece', tax_rate: 0, user_id: 5 })
    expect(db.listProductPage).toHaveBeenCalledTimes(2)
  })

  it('in German reads a decimal comma and thousands points; an unreadable price keeps the dialog open and says why', async () => {
    db.createProduct.mockResolvedValue(9)
    await open('de')
    await click(document.querySelector('[data-add-product]'))
    await type(field('name'), 'Wartung')
    await type(field('unit_price'), '1.250,5O')
    await type(field('tax_rate'), '7,5')
    await save()
    expect(db.createProduct).not.toHaveBeenCalled()
    expect(form()).not.toBeNull()
    expect(form()?.textContent).toContain('Keine Zahl. Beispiel: 1.234,56')
    expect(document.activeElement).toBe(field('unit_price'))
    await type(field('unit_price'), '1.250,50')
    await type(field('tax_rate'), '107')
    await save()
    expect(db.createProduct).not.toHaveBeenCalled()
    expect(form()?.textContent).toContain('Erlaubt: 0 bis 100')
    await type(field('tax_rate'), '7,5')
    await save()
    expect(db.createProduct).toHaveBeenCalledWith({ name: 'Wartung', description: '', unit_price: 1250.5, unit: 'hour', tax_rate: 7.5, user_id: 1 })
    expect(form()).toBeNull()
  })

  it('shows a stored rate and price in the form of the language', async () => {
    db.listProductPage.mockResolvedValue([product(3, 'Lizenz', { unit_price: 1250.5, tax_rate: 7.5 })])
    await open('de')
    expect(cells(3).map((c) => c?.replace(/\u00a0/g, ' '))).toEqual(['Lizenz', '', '1.250,50 €', 'Stk.', '7,5%', ''])
    await click(action(3, 'edit'))
    expect([field('unit_price')?.value, field('tax_rate')?.value]).toEqual(['1.250,5', '7,5'])
  })

  it('updates the edited product with its five fields', async () => {
    await open()
    await click(action(2, 'edit'))
    expect(form()?.textContent).toContain('Edit Product')
    await type(field('unit_price'), '')
    await save()
    expect(db.updateProduct).toHaveBeenCalledWith({ id: 2, name: 'Setup', description: null, unit_price: 0, unit: 'flat_rate', tax_rate: 7 })
  })

  it('brings the dialog back with the typed input when saving fails', async () => {
    db.updateProduct.mockRejectedValue('database is locked')
    await open()
    await click(action(1, 'edit'))
    await type(field('name'), 'Consulting (remote)')
    await save()
    expect(console.error).toHaveBeenCalledWith('Failed to save product:', 'database is locked')
    expect(notes).toEqual([{ type: 'error', message: 'Failed to save product: database is locked' }])
    expect(field('name')?.value).toBe('Consulting (remote)')
  })
})

describe('deleting', () => {
  it('deletes after the confirmation and drops the row; cancelling keeps the product', async () => {
    await open()
    await click(action(1, 'delete'))
    await click(dialogWith('[data-delete-confirm]')?.querySelector('[data-dialog-cancel]'))
    expect(db.deleteProduct).not.toHaveBeenCalled()

    await click(action(1, 'delete'))
    expect(dialogWith('[data-delete-confirm]')?.textContent).toContain('Are you sure you want to delete this product?')
    db.listProductPage.mockResolvedValue([SETUP])
    await click(dialogWith('[data-delete-confirm]')?.querySelector('[data-dialog-confirm]'))
    expect(db.deleteProduct).toHaveBeenCalledWith(1)
    expect(cells(1)).toEqual([])
    expect(dialogWith('[data-delete-confirm]')).toBeNull()
  })

  it('a failed delete tells the user why, and closes the confirmation', async () => {
    db.deleteProduct.mockRejectedValue('disk I/O error')
    await open()
    await click(action(2, 'delete'))
    await click(dialogWith('[data-delete-confirm]')?.querySelector('[data-dialog-confirm]'))
    expect(console.error).toHaveBeenCalledWith('Failed to delete product:', 'disk I/O error')
    expect(notes).toEqual([{ type: 'error', message: 'Failed to delete product: disk I/O error' }])
    expect(dialogWith('[data-delete-confirm]')).toBeNull()
    expect(cells(2)[0]).toBe('Setup')
  })
})
