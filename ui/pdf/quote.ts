// The quote as an A4 PDF document: the invoice's layout with the quote's right column and
// title, a fixed space for the totals, no payment code and two closing lines.
import type { jsPDF } from 'jspdf'
import type { PdfLineItem } from '@/documents/items'
import {
  BLACK,
  MARGIN,
  documentBytes,
  drawAddressBlock,
  drawFooterText,
  drawHeaderText,
  drawItemTable,
  drawTitle,
  drawTotalsLines,
  drawTotalsRule,
  ensureSpace,
  finishDocument,
  pdfDataUri,
  setTextStyle,
  startDocument,
  tableColumns,
  type FormatDate,
  type PdfCompanyInfo,
  type RightColumnRow,
  type Substitute,
  type Translate,
  type UnitLabel,
} from './layout'

export interface QuotePdfInput {
  companyInfo: PdfCompanyInfo | null
  customerName: string
  customerAddress: string
  customerPostalCode: string
  customerCity: string
  customerCountry: string
  quoteNumber: string
  quoteDate: string
  validUntil: string
  headerText: string
  footerText: string
  items: PdfLineItem[]
  currency: string
  locale: string
  netTotal: number
  taxAmounts: Map<number, number>
  grossTotal: number
}

export async function buildQuotePdf(
  input: QuotePdfInput,
  translate: Translate,
  formatDate: FormatDate,
  substitutePlaceholders: Substitute,
  unitLabel: UnitLabel,
): Promise<jsPDF> {
  const frame = await startDocument(input.companyInfo, translate)
  const { doc } = frame
  const rows: RightColumnRow[] = [
    { label: translate('quote.date'), value: formatDate(input.quoteDate), advance: true },
    { label: translate('quote.quote_number'), value: input.quoteNumber, advance: true },
  ]
  if (input.validUntil) {
    rows.push({ label: translate('quote.valid_until'), value: formatDate(input.validUntil), advance: false })
  }
  let y = drawAddressBlock(frame, input, rows)
  y = drawTitle(frame, `${translate('quote.quote_label')} Nr. ${input.quoteNumber}`, y)
  y = drawHeaderText(frame, substitutePlaceholders(input.headerText), y)
  y = drawItemTable(frame, { items: input.items, currency: input.currency, locale: input.locale, unitLabel }, y)

  y = ensureSpace(frame, y, 50)
  y += 10
  drawTotalsRule(frame, y - 5)
  y = drawTotalsLines(
    frame,
    { netTotal: input.netTotal, taxAmounts: input.taxAmounts, grossTotal: input.grossTotal, currency: input.currency, locale: input.locale },
    tableColumns(input.items).totalsLabel,
    y,
  )
  y = drawFooterText(frame, substitutePlaceholders(input.footerText), y)

  // The closing lines stay together above the footer band.
  y = ensureSpace(frame, y, 4)
  setTextStyle(doc, 8, 'normal', BLACK)
  doc.text(translate('quote.validity_info'), MARGIN, y)
  doc.text(translate('quote.thank_you'), MARGIN, y + 4)
  finishDocument(frame)
  doc.setProperties({ title: `${translate('quote.quote_label')} ${input.quoteNumber}` })
  return doc
}

export async function generateQuotePdfDataUri(
  input: QuotePdfInput,
  translate: Translate,
  formatDate: FormatDate,
  substitutePlaceholders: Substitute,
  unitLabel: UnitLabel,
): Promise<string> {
  const doc = await buildQuotePdf(input, translate, formatDate, substitutePlaceholders, unitLabel)
  return pdfDataUri(documentBytes(doc).base64)
}
