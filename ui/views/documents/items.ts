// Line items as the document editors hold them, and their conversions to stored records and to
// printed lines. Shared by the invoice and the quote editor.
import { numberProblem } from '@/components/localNumber'
import { lineNet, toNumber } from './totals'

export type ItemUnit = 'piece' | 'hour' | 'flat_rate'
export const ITEM_UNITS: ItemUnit[] = ['piece', 'hour', 'flat_rate']
export const DOCUMENT_CURRENCIES = ['EUR', 'USD', 'GBP', 'CHF'] as const
export const CURRENCY_LABELS: Record<string, string> = {
  EUR: 'EUR (€)',
  USD: 'USD ($)',
  GBP: 'GBP (£)',
  CHF: 'CHF',
}

export interface EditorItem {
  position: number
  description: string
  notes: string
  notesExpanded: boolean
  quantity: number
  unit: ItemUnit
  unitPrice: number
  taxRate: number
  discount: number
  total: number
  /** The appointment a line bills (invoices only); carried through, never set by a control. */
  appointmentId?: number | null
}

export interface ProductLike {
  name: string
  description?: string | null
  unit_price?: number | null
  unit?: string | null
  tax_rate?: number | null
}

/** A stored item row (invoice_items or quote_items). */
export interface StoredItemRow {
  position: number
  description: string
  notes?: string | null
  quantity: number | null
  unit?: string | null
  unit_price: number
  tax_rate?: number | null
  discount?: number | null
  total: number
  appointment_id?: number | null
}

export interface ItemRecord {
  appointment_id?: number | null
  position: number
  description: string
  notes?: string
  quantity: number
  unit: ItemUnit
  unit_price: number
  tax_rate: number
  discount: number
  total: number
}

export interface PdfLineItem {
  position: number
  description: string
  notes?: string | null
  quantity: number
  unit: string
  unitPrice: number
  taxRate: number
  discount: number
  total: number
}

/** Tax rates and discounts are percentages. */
export const PERCENT_LIMITS = { min: 0, max: 100 }

/** Whether a line's numbers may be stored: each one readable (not NaN), rate and discount
 *  percentages. Quantities and prices may be negative: a credit line, a deduction. */
export function itemNumbersStorable(item: Pick<EditorItem, 'quantity' | 'unitPrice' | 'taxRate' | 'discount'>): boolean {
  return (
    numberProblem(item.quantity) === null &&
    numberProblem(item.unitPrice) === null &&
    numberProblem(item.taxRate, PERCENT_LIMITS) === null &&
    numberProblem(item.discount, PERCENT_LIMITS) === null
  )
}

function asUnit(unit: unknown, fallback: ItemUnit): ItemUnit {
  return ITEM_UNITS.includes(unit as ItemUnit) ? (unit as ItemUnit) : fallback
}

/** A new line: one hour at 0, taxed at the company's rate (0 without one). */
export function newEditorItem(count: number, companyTaxPercentage?: number | null): EditorItem {
  return {
    position: count + 1,
    description: '',
    notes: '',
    notesExpanded: false,
    quantity: 1,
    unit: 'hour',
    unitPrice: 0,
    taxRate: toNumber(companyTaxPercentage) || 0,
    discount: 0,
    total: 0,
  }
}

export function renumber(items: EditorItem[]): void {
  items.forEach((item, i) => (item.position = i + 1))
}

export function recalculate(item: EditorItem): void {
  item.total = lineNet(item)
}

export function applyProductToItem(item: EditorItem, product: ProductLike): void {
  item.description = product.name
  item.unitPrice = toNumber(product.unit_price)
  item.unit = asUnit(product.unit, item.unit)
  item.taxRate = toNumber(product.tax_rate)
  if (product.description) {
    item.notes = product.description
    item.notesExpanded = true
  }
  recalculate(item)
}

export function editorItemFromStored(row: StoredItemRow): EditorItem {
  const notes = row.notes ?? ''
  return {
    position: row.position,
    description: row.description ?? '',
    notes,
    notesExpanded: notes !== '',
    quantity: toNumber(row.quantity),
    unit: asUnit(row.unit, 'piece'),
    unitPrice: toNumber(row.unit_price),
    taxRate: toNumber(row.tax_rate),
    discount: toNumber(row.discount),
    total: toNumber(row.total),
    appointmentId: row.appointment_id ?? null,
  }
}

/** The record the data layer stores; the total is recomputed so it matches the printed line. */
export function itemRecord(item: EditorItem, withAppointment: boolean): ItemRecord {
  const record: ItemRecord = {
    position: item.position,
    description: item.description,
    notes: item.notes ? item.notes : undefined,
    quantity: toNumber(item.quantity),
    unit: item.unit,
    unit_price: toNumber(item.unitPrice),
    tax_rate: toNumber(item.taxRate),
    discount: toNumber(item.discount),
    total: lineNet(item),
  }
  if (withAppointment) record.appointment_id = item.appointmentId ?? undefined
  return record
}

export function pdfLineItem(item: EditorItem): PdfLineItem {
  return {
    position: item.position,
    description: item.description,
    notes: item.notes ? item.notes : null,
    quantity: toNumber(item.quantity),
    unit: item.unit,
    unitPrice: toNumber(item.unitPrice),
    taxRate: toNumber(item.taxRate),
    discount: toNumber(item.discount),
    total: lineNet(item),
  }
}
