// Which fields of a document hold characters its font cannot draw, named as the editor and the
// settings screen label them: the editor says so before a document is made, instead of the
// document coming out with those characters missing.
import { computed } from 'vue'
import { useI18n } from 'vue-i18n'
import { useNotification } from '@/components/useNotification'
import { unprintableCharacters } from '@/pdf/fontCoverage'
import type { PdfCompanyInfo } from '@/pdf/layout'
import type { PdfLineItem } from '@/documents/items'

type Translate = (key: string, params?: Record<string, string | number>) => string

/** What a document prints besides its numbers: the part of the invoice and the quote input. */
export interface PrintedDocument {
  companyInfo: PdfCompanyInfo | null
  customerName: string
  customerAddress: string
  customerPostalCode: string
  customerCity: string
  customerCountry: string
  headerText: string
  footerText: string
  items: PdfLineItem[]
}

export interface UnprintableField {
  label: string
  characters: string[]
}

// The company's details that a document prints, by the labels of the settings screen.
const COMPANY_FIELDS = [
  ['company_name', 'settings.company_name'],
  ['address', 'settings.address'],
  ['postal_code', 'settings.postal_code'],
  ['city', 'settings.city'],
  ['country', 'settings.country'],
  ['vat_number', 'settings.vat_number'],
  ['tax_number', 'settings.tax_number'],
  ['bank_name', 'settings.bank_name'],
  ['iban', 'settings.iban'],
  ['bic', 'settings.bic'],
] as const

/** The fields, in the order the editor shows them, whose printed text holds a character the
 *  font lacks. Header and footer are checked as printed, their placeholders filled in;
 *  `numbers` are the document's own rows (label and text). */
export function unprintableFields(
  document: PrintedDocument,
  substitute: (text: string) => string,
  numbers: [label: string, text: string][],
  t: Translate,
): UnprintableField[] {
  const texts: [string, string | null | undefined][] = [
    [t('customer.name'), document.customerName],
    [t('customer.address'), document.customerAddress],
    [t('customer.postal_code'), document.customerPostalCode],
    [t('customer.city'), document.customerCity],
    [t('customer.country'), document.customerCountry],
    ...numbers,
    [t('invoice.header_text'), substitute(document.headerText ?? '')],
    [t('invoice.footer_text'), substitute(document.footerText ?? '')],
  ]
  for (const item of document.items) {
    const field = (label: string) => t('invoice.checks.item_field', { position: item.position, field: label })
    texts.push([field(t('invoice.description')), item.description], [field(t('invoice.item_notes')), item.notes])
  }
  const company = document.companyInfo
  if (company) {
    for (const [column, key] of COMPANY_FIELDS) {
      texts.push([t('invoice.checks.in_settings', { field: t(key) }), company[column]])
    }
  }
  return texts
    .map(([label, text]) => ({ label, characters: unprintableCharacters(text) }))
    .filter((field) => field.characters.length > 0)
}

/** The editor's side: the fields live as the user types, and the refusal of a document while
 *  any is left, with an error that names them. */
export function useDocumentChecks(options: {
  document: () => PrintedDocument
  substitute: (text: string) => string
  numbers: () => [label: string, text: string][]
  /** Whether the editor makes documents (a locked invoice shows its stored one). */
  active: () => boolean
}) {
  const { t } = useI18n()
  const notification = useNotification()
  const unprintable = computed(() =>
    options.active() ? unprintableFields(options.document(), options.substitute, options.numbers(), t) : [],
  )
  function refuseUnprintable(): boolean {
    if (unprintable.value.length === 0) return false
    const fields = unprintable.value.map((field) => field.label).join(', ')
    notification.error(t('invoice.checks.unprintable_refused', { fields }))
    return true
  }
  return { unprintable, refuseUnprintable }
}
