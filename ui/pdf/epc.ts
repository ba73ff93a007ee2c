// EPC069-12 payment code ("GiroCode"), SEPA credit transfer, version 002, UTF-8.
import { roundMoney } from '@/documents/totals'
import { bicProblem, electronicBic, electronicIban, ibanProblem } from './bankAccount'

export interface EpcCompany {
  company_name?: string | null
  iban?: string | null
  bic?: string | null
}

export const EPC_MIN_AMOUNT = 0.01
export const EPC_MAX_AMOUNT = 999999999.99
/** The most a payload may hold, in bytes of UTF-8: a code of version 13 at error correction M. */
export const EPC_MAX_BYTES = 331
const NAME_CHARACTERS = 70
const REMITTANCE_CHARACTERS = 140

// A line break inside a field would shift every later line of the payload.
const oneLine = (text: string | null | undefined) =>
  (text ?? '').normalize('NFC').replace(/[\r\n\t\v\f\u0085\u2028\u2029]+/g, ' ').trim()

const encoder = new TextEncoder()
const byteLength = (text: string) => encoder.encode(text).length

/** The characters of a text as a reader sees them: a letter with its marks stays whole. */
function characters(text: string): string[] {
  if (typeof Intl.Segmenter === 'function') {
    return Array.from(new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(text), (s) => s.segment)
  }
  return Array.from(text)
}

const firstCharacters = (text: string, count: number) => characters(text).slice(0, count).join('')

/** The longest start of the text that takes at most `bytes` bytes, cut between characters. */
function firstBytes(text: string, bytes: number): string {
  let out = ''
  let used = 0
  for (const char of characters(text)) {
    used += byteLength(char)
    if (used > bytes) break
    out += char
  }
  return out
}

/** Why a document gets no code, where the company's details are the reason. */
export type EpcRefusal = 'no_iban' | 'invalid_iban' | 'no_name'

export function epcRefusal(company: EpcCompany | null | undefined): EpcRefusal | null {
  if (!electronicIban(company?.iban)) return 'no_iban'
  if (ibanProblem(company?.iban)) return 'invalid_iban'
  if (!oneLine(company?.company_name)) return 'no_name'
  return null
}

/** The BIC as the code carries it: empty when it is not one (within the EEA the IBAN is
 *  enough, a wrong BIC would have the transfer refused). */
export function epcBic(company: EpcCompany | null | undefined): string {
  return bicProblem(company?.bic) ? '' : electronicBic(company?.bic)
}

/** The payload, or null where the standard allows no code: no valid IBAN, no beneficiary name,
 *  a currency other than euro, or an amount outside 0.01 to 999999999.99. The invoice number
 *  goes into the unstructured remittance line: the structured line takes ISO 11649 references
 *  only, and banking apps refuse anything else there. A payload over 331 bytes is cut to fit,
 *  first the remittance text, then the name. */
export function buildEpcPayload(
  company: EpcCompany | null | undefined,
  grossTotal: number,
  currency: string,
  invoiceNumber: string,
): string | null {
  if (!company || epcRefusal(company) || currency !== 'EUR') return null
  const amount = roundMoney(grossTotal)
  if (!(amount >= EPC_MIN_AMOUNT && amount <= EPC_MAX_AMOUNT)) return null
  let name = firstCharacters(oneLine(company.company_name), NAME_CHARACTERS)
  let remittance = firstCharacters(oneLine(invoiceNumber), REMITTANCE_CHARACTERS)
  const lines = () => [
    'BCD',
    '002',
    '1',
    'SCT',
    epcBic(company),
    name,
    electronicIban(company.iban),
    `EUR${amount.toFixed(2)}`,
    '',
    '',
    remittance,
    '',
  ]
  const over = () => byteLength(lines().join('\n')) - EPC_MAX_BYTES
  if (over() > 0) remittance = firstBytes(remittance, Math.max(0, byteLength(remittance) - over()))
  if (over() > 0) name = firstBytes(name, byteLength(name) - over())
  return lines().join('\n')
}
