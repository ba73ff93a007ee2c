import { describe, expect, test } from 'vitest'
import { accountProblemText, bicProblem, electronicIban, ibanProblem } from './bankAccount'
import { createAppI18n } from '@/i18n'

describe('IBAN', () => {
  test.each([
    // forms a bank takes
    ['DE89370400440532013000', null],
    ['DE89 3704 0044 0532 0130 00', null],
    ['de89 3704 0044 0532 0130 00', null],
    [' AT61 1904 3002 3457 3201 ', null],
    ['FR14 2004 1010 0505 0001 3M02 606', null],
    ['GR16 0110 1250 0000 0001 2300 695', null],
    ['BG80 BNBG 9661 1020 3456 78', null],
    ['CY17 0020 0128 0000 0012 0052 7600', null],
    ['NL91 ABNA 0417 1643 00', null],
    ['IT60 X054 2811 1010 0000 0123 456', null],
    ['CH93 0076 2011 6238 5295 7', null],
    ['GB29 NWBK 6016 1331 9268 19', null],
    ['LC55 HEMM 0001 0001 0012 0012 0002 3015', null],
    ['', null],
    // forms it refuses
    ['DE00 1234 5678 0000 0000 00', 'iban_check_digits'],
    ['DE89 3704 0044 0532 0130 01', 'iban_check_digits'],
    ['DE98 3704 0044 0532 0130 00', 'iban_check_digits'],
    ['DE89 3704 0044 0532 0103 00', 'iban_check_digits'],
    ['DEXX 3704 0044 0532 0130 00', 'iban_check_digits'],
    ['DE89 3704 0044 0532 0130 0', 'iban_length'],
    ['NL91 ABNA 0417 1643 001', 'iban_length'],
    ['US64 SVBK US6S 3300 9673 86', 'iban_country'],
    ['1234567890', 'iban_country'],
    ['D', 'iban_country'],
    ['DE89-3704-0044-0532-0130-00', 'iban_characters'],
    ['DE89 3704 0044 0532 0130 0Ö', 'iban_characters'],
  ])('%j: %s', (iban, problem) => {
    expect(ibanProblem(iban)?.key ?? null).toBe(problem)
  })

  test('the electronic form has no blanks and only capitals', () => {
    expect(electronicIban(' de89 3704\u00a00044\t0532 0130 00 ')).toBe('DE89370400440532013000')
  })
})

describe('BIC', () => {
  test.each([
    ['COBADEFFXXX', null],
    ['coba de ff xxx', null],
    ['COBADEFF', null],
    ['NEDSZAJJ', null],
    ['', null],
    ['COBADEF', 'bic_length'],
    ['COBADEFFXX', 'bic_length'],
    ['COBADEFFXXXX', 'bic_length'],
    ['COBA1EFF', 'bic_form'],
    ['COBA-DEF', 'bic_form'],
    ['COBAQQFF', 'bic_country'],
  ])('%j: %s', (bic, problem) => {
    expect(bicProblem(bic)?.key ?? null).toBe(problem)
  })
})

describe('what is wrong, in both languages', () => {
  test.each([
    ['en', 'DE89 3704 0044 0532 0130 0', 'This IBAN has 21 characters; IBANs of the country Germany have 22.'],
    ['de', 'DE89 3704 0044 0532 0130 0', 'Diese IBAN hat 21 Zeichen; IBANs des Landes Deutschland haben 22.'],
    ['en', 'DE00 1234 5678 0000 0000 00', 'The check digits do not match: a character is mistyped, or two are swapped.'],
    ['de', 'DE00 1234 5678 0000 0000 00', 'Die Prüfziffern stimmen nicht: Ein Zeichen ist vertippt, oder zwei sind vertauscht.'],
    ['en', 'US64 SVBK', '“US” is not the code of a country that uses IBANs.'],
    ['de', 'US64 SVBK', '„US“ ist nicht das Kürzel eines Landes, das IBANs verwendet.'],
  ])('%s: %s', (locale, iban, text) => {
    const { t } = createAppI18n(locale).global
    expect(accountProblemText(ibanProblem(iban)!, (key, params) => t(key, params), locale)).toBe(text)
  })

  test.each([
    ['en', 'COBADEF', 'A BIC has 8 or 11 characters; this one has 7.'],
    ['de', 'COBADEF', 'Eine BIC hat 8 oder 11 Zeichen; diese hat 7.'],
  ])('%s: %s', (locale, bic, text) => {
    const { t } = createAppI18n(locale).global
    expect(accountProblemText(bicProblem(bic)!, (key, params) => t(key, params), locale)).toBe(text)
  })
})
