// The company's bank account as banks read it: the IBAN in its electronic form (ISO 13616:
// country, length, mod-97 check digits) and the BIC (ISO 9362). The countries and their IBAN
// lengths come from the IBAN registry as ibantools carries it.
import { getCountrySpecifications } from 'ibantools'

/** What is wrong with an IBAN or a BIC: a catalog key under settings.bank and its values. */
export interface AccountProblem {
  key: string
  params: Record<string, string | number>
}

const COUNTRIES = getCountrySpecifications()

/** The IBAN without blanks, in capitals: the form the payment code and the banks take. */
export function electronicIban(iban: string | null | undefined): string {
  return (iban ?? '').replace(/\s+/g, '').toUpperCase()
}

/** The BIC without blanks, in capitals. */
export function electronicBic(bic: string | null | undefined): string {
  return (bic ?? '').replace(/\s+/g, '').toUpperCase()
}

/** ISO 7064 MOD 97-10 over the IBAN with its first four characters moved to the end and every
 *  letter written as a number (A = 10 ... Z = 35): a valid IBAN leaves 1. */
function mod97(iban: string): number {
  const rearranged = iban.slice(4) + iban.slice(0, 4)
  let rest = 0
  for (const char of rearranged) {
    const value = char >= 'A' ? char.charCodeAt(0) - 55 : char.charCodeAt(0) - 48
    rest = (value > 9 ? rest * 100 + value : rest * 10 + value) % 97
  }
  return rest
}

/** Why the IBAN is not one a bank takes, or null when it is (or when it is empty: the field is
 *  optional). Blanks anywhere and small letters are allowed; they are not part of it. */
export function ibanProblem(typed: string | null | undefined): AccountProblem | null {
  const iban = electronicIban(typed)
  if (!iban) return null
  if (!/^[A-Z0-9]+$/.test(iban)) return { key: 'iban_characters', params: {} }
  const country = iban.slice(0, 2)
  const spec = /^[A-Z]{2}$/.test(country) ? COUNTRIES[country] : undefined
  if (!spec?.chars) return { key: 'iban_country', params: { code: country } }
  if (iban.length !== spec.chars) {
    return { key: 'iban_length', params: { country, expected: spec.chars, actual: iban.length } }
  }
  if (!/^[0-9]{2}$/.test(iban.slice(2, 4)) || mod97(iban) !== 1) return { key: 'iban_check_digits', params: {} }
  return null
}

// ISO 9362: the business party prefix (4 letters or digits), the country (2 letters), the
// location (2 letters or digits) and, in the long form, the branch (3 letters or digits).
const BIC_SHAPE = /^[A-Z0-9]{4}[A-Z]{2}[A-Z0-9]{2}([A-Z0-9]{3})?$/

/** Why the BIC is not one, or null when it is (or is empty). */
export function bicProblem(typed: string | null | undefined): AccountProblem | null {
  const bic = electronicBic(typed)
  if (!bic) return null
  if (bic.length !== 8 && bic.length !== 11) return { key: 'bic_length', params: { actual: bic.length } }
  if (!BIC_SHAPE.test(bic)) return { key: 'bic_form', params: {} }
  const country = bic.slice(4, 6)
  if (!COUNTRIES[country]) return { key: 'bic_country', params: { code: country } }
  return null
}

/** The country's name in the interface language, or its code where the engine has no name. */
export function countryName(code: string, locale: string): string {
  try {
    return new Intl.DisplayNames([locale], { type: 'region', fallback: 'code' }).of(code) ?? code
  } catch {
    return code
  }
}

/** The problem in the interface language, with the country named. */
export function accountProblemText(
  problem: AccountProblem,
  translate: (key: string, params: Record<string, string | number>) => string,
  locale: string,
): string {
  const params = { ...problem.params }
  if (problem.key === 'iban_length') params.country = countryName(String(params.country), locale)
  return translate(`settings.bank.${problem.key}`, params)
}
