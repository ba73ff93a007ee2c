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

  // For every SEPA country: an IBAN of the registry's examples, and the same with one character of
  // the account number of the wrong kind (a letter where the country has digits, or the other way
  // round) and its check digits made right again, which only the national format tells apart.
  // Where a country's account numbers carry check digits of their own, one of them mistyped (the
  // IBAN's check digits made right again).
  const SEPA = [
    ['AD12 0001 2030 2003 5910 0100', 'AD42 0001 203A 2003 5910 0100'],
    ['AT61 1904 3002 3457 3201', 'AT60 1904 3002 3457 320A'],
    ['BE68 5390 0754 7034', 'BE34 5390 0754 703A', 'BE79 5390 0754 7030'],
    ['BG80 BNBG 9661 1020 3456 78', 'BG93 BNBG 9661 1A20 3456 78'],
    ['CH93 0076 2011 6238 5295 7', 'CH72 0076 A011 6238 5295 7'],
    ['CY17 0020 0128 0000 0012 0052 7600', 'CY76 0020 012A 0000 0012 0052 7600'],
    ['CZ65 0800 0000 1920 0014 5399', 'CZ62 0800 0000 1920 0014 539A', 'CZ17 0800 0000 1920 0014 5390'],
    ['DE89 3704 0044 0532 0130 00', 'DE05 3704 0044 0532 0130 0A'],
    ['DK50 0040 0440 1162 43', 'DK05 0040 0440 1162 4A'],
    ['EE38 2200 2210 2014 5685', 'EE53 2200 2210 2014 568A', 'EE76 2200 2210 2014 5680'],
    ['ES91 2100 0418 4502 0005 1332', 'ES54 2100 0418 4502 0005 133A', 'ES48 2100 0418 4502 0005 1330'],
    ['FI21 1234 5600 0007 85', 'FI72 1234 5600 0007 8A'],
    ['FR14 2004 1010 0505 0001 3M02 606', 'FR30 2004 1010 0505 0001 3M02 60A', 'FR79 2004 1010 0505 0001 3M02 600'],
    ['GB29 NWBK 6016 1331 9268 19', 'GB57 NWBK 6016 1331 9268 1A'],
    ['GI75 NWBK 0000 0000 7099 453', 'GI62 NWB0 0000 0000 7099 453'],
    ['GR16 0110 1250 0000 0001 2300 695', 'GR86 0110 12A0 0000 0001 2300 695'],
    ['HR12 1001 0051 8630 0016 0', 'HR07 1001 0051 8630 0016 A', 'HR82 1001 0051 8630 0016 1'],
    ['HU42 1177 3016 1111 1018 0000 0000', 'HU97 1177 3016 1111 1018 0000 000A', 'HU15 1177 3016 1111 1018 0000 0001'],
    ['IE29 AIBK 9311 5212 3456 78', 'IE30 AIBK 9311 5212 3456 7A'],
    ['IS14 0159 2600 7654 5510 7303 39', 'IS43 0159 2600 7654 5510 7303 3A'],
    ['IT60 X054 2811 1010 0000 0123 456', 'IT55 X054 2811 10A0 0000 0123 456'],
    ['LI21 0881 0000 2324 013A A', 'LI81 0881 A000 2324 013A A'],
    ['LT12 1000 0111 0100 1000', 'LT94 1000 0111 0100 100A'],
    ['LU28 0019 4006 4475 0000', 'LU69 00A9 4006 4475 0000'],
    ['LV80 BANK 0000 4351 9500 1', 'LV83 BAN0 0000 4351 9500 1'],
    ['MC58 1122 2000 0101 2345 6789 030', 'MC79 1122 2000 0101 2345 6789 03A', 'MC31 1122 2000 0101 2345 6789 031'],
    ['MT84 MALT 0110 0001 2345 MTLC AST0 01S', 'MT78 MALT 0110 A001 2345 MTLC AST0 01S'],
    ['NL91 ABNA 0417 1643 00', 'NL54 ABNA 0417 1643 0A'],
    ['NO93 8601 1117 947', 'NO08 8601 1117 94A', 'NO88 8601 1117 940'],
    ['PL61 1090 1014 0000 0712 1981 2874', 'PL26 1090 1014 0000 0712 1981 287A'],
    ['PT50 0002 0123 1234 5678 9015 4', 'PT35 0002 0123 1234 5678 9015 A', 'PT61 0002 0123 1234 5678 9015 0'],
    ['RO49 AAAA 1B31 0075 9384 0000', 'RO89 AAA0 1B31 0075 9384 0000'],
    ['SE45 5000 0000 0583 9825 7466', 'SE72 5000 0000 0583 9825 746A'],
    ['SI56 2633 0001 2039 086', 'SI96 2633 0001 2039 08A', 'SI24 2633 0001 2039 080'],
    ['SK31 1200 0000 1987 4263 7541', 'SK05 1200 0000 1987 4263 754A', 'SK58 1200 0000 1987 4263 7540'],
    ['SM86 U032 2509 8000 0000 0270 100', 'SM36 U032 2509 80A0 0000 0270 100'],
    ['VA59 0011 2300 0012 3456 78', 'VA14 0011 2300 0012 3456 7A'],
  ]
  test.each(SEPA)('%s is taken; %s has the wrong national format', (good, wrongKind, ownCheck) => {
    expect(ibanProblem(good)).toBeNull()
    expect(ibanProblem(wrongKind)).toEqual({ key: 'iban_format', params: { country: good.slice(0, 2) } })
    if (ownCheck) expect(ibanProblem(ownCheck)?.key).toBe('iban_account_check')
  })

  test('the electronic form has no blanks and only capitals', () => {
    expect(electronicIban(' de89 3704\u00a00044\t0532 0130 00 ')).toBe('DE89370400440532013000')
  })
})

describe('BIC', () => {
  test.each([
    ['COBADEFFXXX', null],
    // the present form of ISO 9362 allows digits in the business party prefix
    ['1COBDEFF', null],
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
    [
      'en',
      'DE05 3704 0044 0532 0130 0A',
      'The account number in this IBAN does not have the form IBANs of the country Germany have: a letter may stand where a digit belongs, or the other way round.',
    ],
    [
      'de',
      'DE05 3704 0044 0532 0130 0A',
      'Die Kontonummer in dieser IBAN hat nicht die Form der IBANs des Landes Deutschland: Vielleicht steht ein Buchstabe, wo eine Ziffer hingehört, oder umgekehrt.',
    ],
    ['de', 'BE79 5390 0754 7030', 'Die eigenen Prüfziffern der Kontonummer stimmen nicht: Ein Zeichen ist vertippt, oder zwei sind vertauscht.'],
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
