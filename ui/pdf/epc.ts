// EPC069-12 payment code ("GiroCode"), SEPA credit transfer, version 002, UTF-8.
import { roundMoney } from '@/views/documents/totals'

export interface EpcCompany {
  company_name?: string | null
  iban?: string | null
  bic?: string | null
}

export const EPC_MIN_AMOUNT = 0.01
export const EPC_MAX_AMOUNT = 999999999.99

const noWhitespace = (text: string | null | undefined) => (text ?? '').replace(/\s+/g, '')
// A line break inside a field would shift every later line of the payload.
const oneLine = (text: string | null | undefined) => (text ?? '').replace(/[\r\n\t\v\f]+/g, ' ').trim()
const firstChars = (text: string, count: number) => Array.from(text).slice(0, count).join('')

/** The payload, or null where the standard allows no code: no IBAN, no beneficiary name,
 *  a currency other than euro, or an amount outside 0.01 to 999999999.99. The invoice number
 *  goes into the unstructured remittance line: the structured line takes ISO 11649 references
 *  only, and banking apps refuse anything else there. */
export function buildEpcPayload(
  company: EpcCompany | null | undefined,
  grossTotal: number,
  currency: string,
  invoiceNumber: string,
): string | null {
  if (!company) return null
  const iban = noWhitespace(company.iban)
  const name = firstChars(oneLine(company.company_name), 70)
  if (!iban || !name || currency !== 'EUR') return null
  const amount = roundMoney(grossTotal)
  if (!(amount >= EPC_MIN_AMOUNT && amount <= EPC_MAX_AMOUNT)) return null
  return [
    'BCD',
    '002',
    '1',
    'SCT',
    noWhitespace(company.bic),
    name,
    iban,
    `EUR${amount.toFixed(2)}`,
    '',
    '',
    firstChars(oneLine(invoiceNumber), 140),
    '',
  ].join('\n')
}
