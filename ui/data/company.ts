// Company details: one row per user, written whole on every save. Two devices that saved
// offline end with the record saved last on both; until then, and on a database an older build
// left with several, the one saved last is the user's record.
import type { SqlValue } from '@/bridge/bridge'
import { newUuid, nowIso, orNull, rowsAt, select, upsertOf, write } from './db'
import type { CompanyInfo, CompanyInfoInput } from './types'

const USER_RECORD = "SELECT id FROM company_info WHERE user_id = ? ORDER BY COALESCE(updated_at, '') DESC, COALESCE(uuid, '') DESC, id DESC LIMIT 1"

export async function getCompanyInfo(userId: number): Promise<CompanyInfo | null> {
  const rows = await select<CompanyInfo>(`SELECT * FROM company_info WHERE id = (${USER_RECORD})`, [userId])
  return rows[0] ?? null
}

function companyValues(info: CompanyInfoInput): SqlValue[] {
  return [
    orNull(info.company_name),
    orNull(info.contact_person),
    orNull(info.address),
    orNull(info.postal_code),
    orNull(info.city),
    orNull(info.country),
    orNull(info.vat_number),
    orNull(info.tax_number),
    info.tax_percentage ? info.tax_percentage : null,
    orNull(info.iban),
    orNull(info.bic),
    orNull(info.bank_name),
    orNull(info.logo),
    orNull(info.default_invoice_header),
    orNull(info.default_invoice_footer),
    orNull(info.default_quote_header),
    orNull(info.default_quote_footer),
    info.default_currency || 'EUR',
  ]
}

/** Updates the user's record, or inserts one when there is none; both inside one transaction,
 *  so two saves that overlap cannot leave the user with two rows. The row written is the row
 *  queued. */
export function saveCompanyInfo(info: CompanyInfoInput): Promise<void> {
  const now = nowIso()
  const uuid = newUuid()
  const values = companyValues(info)
  return write(
    [
      {
        query: [
          'UPDATE company_info SET',
          '    company_name = ?, contact_person = ?, address = ?, postal_code = ?, city = ?, country = ?,',
          '    vat_number = ?, tax_number = ?, tax_percentage = ?, iban = ?, bic = ?, bank_name = ?, logo = ?,',
          '    default_invoice_header = ?, default_invoice_footer = ?, default_quote_header = ?, default_quote_footer = ?,',
          '    default_currency = ?, updated_at = ?',
          `    WHERE id = (${USER_RECORD})`,
        ].join('\n'),
        values: [...values, now, info.user_id],
      },
      {
        query: [
          'INSERT INTO company_info (uuid, user_id, company_name, contact_person, address, postal_code, city, country,',
          '    vat_number, tax_number, tax_percentage, iban, bic, bank_name, logo,',
          '    default_invoice_header, default_invoice_footer, default_quote_header, default_quote_footer,',
          '    default_currency, created_at, updated_at)',
          '    SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?',
          '    WHERE NOT EXISTS (SELECT 1 FROM company_info WHERE user_id = ?)',
        ].join('\n'),
        values: [uuid, info.user_id, ...values, now, now, info.user_id],
      },
      // The row either statement wrote: the only one of the user stamped with this save.
      { query: 'SELECT * FROM company_info WHERE user_id = ? AND updated_at = ? ORDER BY id DESC LIMIT 1', values: [info.user_id, now] },
    ],
    (r) => ({ changes: upsertOf('company_info', rowsAt(r, 2)[0]), answer: undefined }),
  )
}
