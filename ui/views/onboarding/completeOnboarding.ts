// The end of onboarding: the user, their company details and the finished mark are stored in
// this order, then the user is signed in. A retry after a failure renames the user it already
// created instead of creating another.
import { createUser, markOnboardingCompleted, saveCompanyInfo, updateUserName, type CompanyInfo } from '@/data'
import { useAuth } from '@/vault/useAuth'

export interface CompanyForm {
  companyName: string
  address: string
  postalCode: string
  city: string
  country: string
  vatNumber: string
  taxNumber: string
  taxPercentage: number | null | undefined
  bankName: string
  iban: string
  bic: string
}

export interface OnboardingData {
  /** The user being onboarded once known: set at the start of a redo, or by the first
   *  successful completion step. */
  existingUserId: number | null
  storedCompany: CompanyInfo | null
  userName: string
  company: CompanyForm
  companySkipped: boolean
}

export const COMPANY_TEXT_FIELDS = [
  ['companyName', 'company_name'],
  ['address', 'address'],
  ['postalCode', 'postal_code'],
  ['city', 'city'],
  ['country', 'country'],
  ['vatNumber', 'vat_number'],
  ['taxNumber', 'tax_number'],
  ['bankName', 'bank_name'],
  ['iban', 'iban'],
  ['bic', 'bic'],
] as const

export function emptyCompanyForm(): CompanyForm {
  return {
    companyName: '',
    address: '',
    postalCode: '',
    city: '',
    country: '',
    vatNumber: '',
    taxNumber: '',
    taxPercentage: undefined,
    bankName: '',
    iban: '',
    bic: '',
  }
}

export function companyFormFrom(row: CompanyInfo): CompanyForm {
  const form = emptyCompanyForm()
  for (const [field, column] of COMPANY_TEXT_FIELDS) form[field] = row[column] ?? ''
  form.taxPercentage = row.tax_percentage ?? undefined
  return form
}

function hasCompanyData(form: CompanyForm): boolean {
  const tax = form.taxPercentage
  return COMPANY_TEXT_FIELDS.some(([field]) => form[field].trim() !== '') || (typeof tax === 'number' && tax !== 0)
}

function orAbsent(text: string): string | undefined {
  return text === '' ? undefined : text
}

export async function completeOnboarding(data: OnboardingData): Promise<{ id: number; name: string }> {
  const name = data.userName.trim()
  let id = data.existingUserId
  if (id !== null) {
    await updateUserName(id, name)
  } else {
    id = await createUser(name)
    data.existingUserId = id
  }

  if (!data.companySkipped && hasCompanyData(data.company)) {
    const f = data.company
    const kept = data.storedCompany
    await saveCompanyInfo({
      user_id: id,
      company_name: orAbsent(f.companyName),
      address: orAbsent(f.address),
      postal_code: orAbsent(f.postalCode),
      city: orAbsent(f.city),
      country: orAbsent(f.country),
      vat_number: orAbsent(f.vatNumber),
      tax_number: orAbsent(f.taxNumber),
      tax_percentage: f.taxPercentage,
      bank_name: orAbsent(f.bankName),
      iban: orAbsent(f.iban),
      bic: orAbsent(f.bic),
      // Columns the form does not show keep what a previous onboarding or the settings stored.
      contact_person: kept?.contact_person ?? undefined,
      logo: kept?.logo ?? undefined,
      default_invoice_header: kept?.default_invoice_header ?? undefined,
      default_invoice_footer: kept?.default_invoice_footer ?? undefined,
      default_quote_header: kept?.default_quote_header ?? undefined,
      default_quote_footer: kept?.default_quote_footer ?? undefined,
      default_currency: kept?.default_currency ?? undefined,
    })
  }

  await markOnboardingCompleted(id)

  const user = { id, name }
  useAuth().currentUser.value = user
  localStorage.setItem('isAuthenticated', 'true')
  localStorage.setItem('user', JSON.stringify(user))
  return user
}
