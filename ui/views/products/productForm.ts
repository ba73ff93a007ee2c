import type { ItemUnit, ProductListRow } from '@/data'

export const UNITS: ItemUnit[] = ['piece', 'hour', 'flat_rate']

export interface ProductForm {
  name: string
  description: string | null
  /** What the number fields hold: a number, or the text last typed into them. */
  unit_price: number | string
  unit: ItemUnit
  tax_rate: number | string
}

export function newProductForm(defaultTaxRate: number): ProductForm {
  return { name: '', description: '', unit_price: 0, unit: 'hour', tax_rate: defaultTaxRate }
}

export function productFormOf(product: ProductListRow): ProductForm {
  return {
    name: product.name,
    description: product.description,
    unit_price: product.unit_price,
    unit: product.unit,
    tax_rate: product.tax_rate,
  }
}

/** A typed number as a number. A cleared field is 0: stored as text it would sit in a numeric
 *  column and spoil every later sum. */
export function typedNumber(value: number | string | null | undefined): number {
  if (typeof value === 'number') return Number.isFinite(value) ? value : 0
  const text = String(value ?? '').trim()
  if (text === '') return 0
  const n = Number(text)
  return Number.isFinite(n) ? n : 0
}

/** The tax rate a new product starts with: the company's, 0 when none is set. */
export function defaultTaxRate(taxPercentage: number | null | undefined): number {
  return typeof taxPercentage === 'number' && Number.isFinite(taxPercentage) ? taxPercentage : 0
}
