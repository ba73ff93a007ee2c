// Why an invoice's payment code is missing or shorter than the company's details, in the
// interface language: an IBAN that fails its check gets no code, a BIC that fails is left out.
import { accountProblemText, bicProblem, ibanProblem } from '@/pdf/bankAccount'
import { epcRefusal } from '@/pdf/epc'
import type { PdfCompanyInfo } from '@/pdf/layout'

type Translate = (key: string, params?: Record<string, string | number>) => string

export function paymentCodeNotes(company: PdfCompanyInfo | null, currency: string, t: Translate, locale: string): string[] {
  // Codes carry euro amounts only; a document in another currency never has one.
  if (!company || currency !== 'EUR') return []
  const reason = (problem: NonNullable<ReturnType<typeof ibanProblem>>) =>
    accountProblemText(problem, (key, params) => t(key, params), locale)
  const iban = ibanProblem(company.iban)
  if (epcRefusal(company) === 'invalid_iban' && iban) return [t('invoice.checks.no_payment_code', { reason: reason(iban) })]
  const bic = bicProblem(company.bic)
  if (!epcRefusal(company) && bic) return [t('invoice.checks.bic_left_out', { reason: reason(bic) })]
  return []
}
