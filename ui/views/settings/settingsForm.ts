// The settings screen's fields and their way to and from the user's company record.
import type { CompanyInfo, CompanyInfoInput } from '@/data'
import { numberProblem } from '@/components/localNumber'

export interface SettingsForm {
  companyName: string
  contactPerson: string
  address: string
  postalCode: string
  city: string
  country: string
  vatNumber: string
  taxNumber: string
  /** Null while unset, NaN while the field holds text that is not a number. */
  taxPercentage: number | null
  defaultCurrency: string
  bankName: string
  iban: string
  bic: string
  logo: string
  defaultInvoiceHeader: string
  defaultInvoiceFooter: string
  defaultQuoteHeader: string
  defaultQuoteFooter: string
}

type TextField = Exclude<keyof SettingsForm, 'taxPercentage' | 'defaultCurrency'>
type TextColumn = Exclude<keyof CompanyInfoInput, 'user_id' | 'tax_percentage' | 'default_currency'>

export const TEXT_FIELDS: readonly (readonly [TextField, TextColumn])[] = [
  ['companyName', 'company_name'],
  ['contactPerson', 'contact_person'],
  ['address', 'address'],
  ['postalCode', 'postal_code'],
  ['city', 'city'],
  ['country', 'country'],
  ['vatNumber', 'vat_number'],
  ['taxNumber', 'tax_number'],
  ['bankName', 'bank_name'],
  ['iban', 'iban'],
  ['bic', 'bic'],
  ['logo', 'logo'],
  ['defaultInvoiceHeader', 'default_invoice_header'],
  ['defaultInvoiceFooter', 'default_invoice_footer'],
  ['defaultQuoteHeader', 'default_quote_header'],
  ['defaultQuoteFooter', 'default_quote_footer'],
]

export const DEFAULT_CURRENCY = 'EUR'

export function emptySettingsForm(): SettingsForm {
  return {
    companyName: '',
    contactPerson: '',
    address: '',
    postalCode: '',
    city: '',
    country: '',
    vatNumber: '',
    taxNumber: '',
    taxPercentage: null,
    defaultCurrency: DEFAULT_CURRENCY,
    bankName: '',
    iban: '',
    bic: '',
    logo: '',
    defaultInvoiceHeader: '',
    defaultInvoiceFooter: '',
    defaultQuoteHeader: '',
    defaultQuoteFooter: '',
  }
}

export function settingsFormFrom(row: CompanyInfo): SettingsForm {
  const form = emptySettingsForm()
  for (const [field, column] of TEXT_FIELDS) form[field] = row[column] ?? ''
  form.taxPercentage = typeof row.tax_percentage === 'number' ? row.tax_percentage : null
  form.defaultCurrency = row.default_currency || DEFAULT_CURRENCY
  return form
}

/** The company's tax rate is a percentage. */
export const TAX_PERCENTAGE_LIMITS = { min: 0, max: 100 }

/** Whether the form may be saved: its tax percentage unset, or a readable percentage. */
export function settingsNumbersStorable(form: SettingsForm): boolean {
  return numberProblem(form.taxPercentage, TAX_PERCENTAGE_LIMITS) === null
}

/** The form as a text that tells edits apart, unreadable numbers from empty ones included. */
export function settingsFormText(form: SettingsForm): string {
  return JSON.stringify(form, (_key, value: unknown) => (typeof value === 'number' && Number.isNaN(value) ? 'NaN' : value))
}

/** The whole record as the screen holds it; empty texts go as absent, so the store keeps NULL. */
export function companyInputFrom(userId: number, form: SettingsForm): CompanyInfoInput {
  const input: CompanyInfoInput = { user_id: userId }
  for (const [field, column] of TEXT_FIELDS) input[column] = form[field] === '' ? undefined : form[field]
  input.tax_percentage = form.taxPercentage ?? undefined
  input.default_currency = form.defaultCurrency || DEFAULT_CURRENCY
  return input
}

// ---------------------------------------------------------------- logo

export const MAX_LOGO_BYTES = 2 * 1024 * 1024
export const LOGO_TYPES = ['image/png', 'image/jpeg', 'image/svg+xml'] as const
export const LOGO_ACCEPT = LOGO_TYPES.join(',')
export const LOGO_TOO_LARGE = 'settings.logo_too_large'
export const LOGO_WRONG_TYPE = 'settings.logo_wrong_type'

/** Why a chosen file cannot be the logo (the catalog key of the reason), or null when it can.
 *  The size is tested first. */
export function logoFileProblem(file: { size: number; type: string }): string | null {
  if (file.size > MAX_LOGO_BYTES) return LOGO_TOO_LARGE
  if (!(LOGO_TYPES as readonly string[]).includes(file.type)) return LOGO_WRONG_TYPE
  return null
}

export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(String(reader.result))
    reader.onerror = () => reject(reader.error ?? new Error('The file could not be read'))
    reader.readAsDataURL(file)
  })
}
