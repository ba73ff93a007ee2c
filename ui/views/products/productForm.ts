import type { ItemUnit, ProductListRow } from '@/data'
import { numberProblem } from '@/components/localNumber'

export const UNITS: ItemUnit[] = ['piece', 'hour', 'flat_rate']

export interface ProductForm {
  name: string
  description: string | null
  /** The number fields' numbers: NaN while a field holds text that is not one. */
  unit_price: number
  unit: ItemUnit
  tax_rate: number
}

/** A tax rate is a percentage. */
export const TAX_RATE_LIMITS = { min: 0, max: 100 }

export function newProductForm(defaultTaxRate: number): ProductForm {
  return { name: '', description: '', unit_price: 0, unit: 'hour', tax_rate: defaultTaxRate }
}

export function productFormOf(product: ProductListRow): ProductForm {
  return {
    name: product.name,
    description: product.description,
    unit_price: Number(product.unit_price) || 0,
    unit: product.unit,
    tax_rate: Number(product.tax_rate) || 0,
  }
}

/** Whether the form's numbers may be stored: each readable, the rate a percentage. */
export function productNumbersStorable(form: ProductForm): boolean {
  return numberProblem(form.unit_price) === null && numberProblem(form.tax_rate, TAX_RATE_LIMITS) === null
}

/** The tax rate a new product starts with: the company's, 0 when none is set. */
export function defaultTaxRate(taxPercentage: number | null | undefined): number {
  return typeof taxPercentage === 'number' && Number.isFinite(taxPercentage) ? taxPercentage : 0
}
