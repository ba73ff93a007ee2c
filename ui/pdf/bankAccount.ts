// The company's bank account as banks read it: the IBAN in its electronic form (ISO 13616:
// country, length, the national account format and, where a country has them, the account's own
// check digits, and the mod-97 check digits) and the BIC (ISO 9362). ibantools does the checks,
// with the IBAN registry's countries, lengths and formats.
import {
  ValidationErrorsBIC,
  ValidationErrorsIBAN,
  getCountrySpecifications,
  validateBIC,
  validateIBAN,
} from 'ibantools'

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

/** Why the IBAN is not one a bank takes, or null when it is (or when it is empty: the field is
 *  optional). Blanks anywhere and small letters are allowed; they are not part of it. Of several
 *  faults the first of this order is told: country, length, national format, check digits, the
 *  account's own check digits. */
export function ibanProblem(typed: string | null | undefined): AccountProblem | null {
  const iban = electronicIban(typed)
  if (!iban) return null
  if (!/^[A-Z0-9]+$/.test(iban)) return { key: 'iban_characters', params: {} }
  const { valid, errorCodes } = validateIBAN(iban)
  if (valid) return null
  const has = (code: ValidationErrorsIBAN) => errorCodes.includes(code)
  const country = iban.slice(0, 2)
  if (has(ValidationErrorsIBAN.NoIBANCountry)) return { key: 'iban_country', params: { code: country } }
  if (has(ValidationErrorsIBAN.WrongBBANLength)) {
    return { key: 'iban_length', params: { country, expected: COUNTRIES[country].chars ?? 0, actual: iban.length } }
  }
  if (has(ValidationErrorsIBAN.WrongBBANFormat)) return { key: 'iban_format', params: { country } }
  if (has(ValidationErrorsIBAN.ChecksumNotNumber) || has(ValidationErrorsIBAN.WrongIBANChecksum)) {
    return { key: 'iban_check_digits', params: {} }
  }
  if (has(ValidationErrorsIBAN.WrongAccountBankBranchChecksum)) return { key: 'iban_account_check', params: {} }
  return { key: 'iban_format', params: { country } }
}

// ISO 9362 since its 2014 edition: the business party prefix (4 letters or digits), the country
// (2 letters), the location (2 letters or digits) and, in the long form, the branch (3 letters or
// digits). ibantools still asks letters of the prefix, as the edition before did; a BIC of the
// present form is not refused for that.
const BIC_SHAPE = /^[A-Z0-9]{4}[A-Z]{2}[A-Z0-9]{2}([A-Z0-9]{3})?$/

/** Why the BIC is not one, or null when it is (or is empty). */
export function bicProblem(typed: string | null | undefined): AccountProblem | null {
  const bic = electronicBic(typed)
  if (!bic) return null
  if (bic.length !== 8 && bic.length !== 11) return { key: 'bic_length', params: { actual: bic.length } }
  if (!BIC_SHAPE.test(bic)) return { key: 'bic_form', params: {} }
  if (validateBIC(bic).errorCodes.includes(ValidationErrorsBIC.NoBICCountry)) {
    return { key: 'bic_country', params: { code: bic.slice(4, 6) } }
  }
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
  if (problem.key === 'iban_length' || problem.key === 'iban_format') params.country = countryName(String(params.country), locale)
  return translate(`settings.bank.${problem.key}`, params)
}
