// The invoice as an A4 PDF document, with the EPC payment code when the company has an IBAN.
import type { jsPDF } from 'jspdf'
import type { PdfLineItem } from '@/documents/items'
import { buildEpcPayload } from './epc'
import { drawPaymentCode, paymentCodeSymbol, type PaymentCodeSymbol } from './paymentCode'
import {
  GREY_FOOTER,
  MARGIN,
  drawAddressBlock,
  drawFooterText,
  drawHeaderText,
  drawItemTable,
  drawTitle,
  drawTotalsLines,
  drawTotalsRule,
  ensureSpace,
  finishDocument,
  documentBytes,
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

export interface InvoicePdfInput {
  companyInfo: PdfCompanyInfo | null
  customerName: string
  customerAddress: string
  customerPostalCode: string
  customerCity: string
  customerCountry: string
  invoiceNumber: string
  invoiceDate: string
  deliveryDate: string
  dueDate: string
  referenceNumber: string
  headerText: string
  footerText: string
  items: PdfLineItem[]
  currency: string
  locale: string
  netTotal: number
  taxAmounts: Map<number, number>
  grossTotal: number
}

const QR_SIZE = 22

function paymentCode(payload: string): PaymentCodeSymbol | null {
  try {
    return paymentCodeSymbol(payload)
  } catch (e) {
    console.error('Failed to generate QR code for PDF:', e)
    return null
  }
}

export async function buildInvoicePdf(
  input: InvoicePdfInput,
  translate: Translate,
  formatDate: FormatDate,
  substitutePlaceholders: Substitute,
  unitLabel: UnitLabel,
): Promise<jsPDF> {
  const company = input.companyInfo
  const frame = await startDocument(company, translate)
  const { doc } = frame

  const rows: RightColumnRow[] = [{ label: translate('invoice.date'), value: formatDate(input.invoiceDate), advance: true }]
  if (input.deliveryDate) {
    rows.push({ label: translate('invoice.delivery_date'), value: formatDate(input.deliveryDate), advance: true })
  }
  rows.push({ label: translate('invoice.invoice_number'), value: input.invoiceNumber, advance: true })
  if (input.referenceNumber) {
    rows.push({ label: translate('invoice.reference_number'), value: input.referenceNumber, advance: true })
  }
  if (input.dueDate) rows.push({ label: translate('invoice.due_date'), value: formatDate(input.dueDate), advance: false })

  let y = drawAddressBlock(frame, input, rows)
  y = drawTitle(frame, `${translate('invoice.invoice_label')} Nr. ${input.invoiceNumber}`, y)
  y = drawHeaderText(frame, substitutePlaceholders(input.headerText), y)
  y = drawItemTable(frame, { items: input.items, currency: input.currency, locale: input.locale, unitLabel }, y)

  const hasIban = (company?.iban ?? '').replace(/\s+/g, '') !== ''
  const needed = Math.max(16 + 6 * input.taxAmounts.size + 10, hasIban ? 35 : 0)
  y = ensureSpace(frame, y, needed)
  y += 10
  const top = y
  drawTotalsRule(frame, top - 5)

  if (hasIban) {
    const payload = buildEpcPayload(company, input.grossTotal, input.currency, input.invoiceNumber)
    const symbol = payload ? paymentCode(payload) : null
    if (symbol) {
      drawPaymentCode(doc, symbol, MARGIN, top, QR_SIZE)
      setTextStyle(doc, 7, 'normal', GREY_FOOTER)
      doc.text(translate('invoice.scan_to_pay'), MARGIN + QR_SIZE / 2, top + 25, { align: 'center' })
    }
  }

  y = drawTotalsLines(
    frame,
    {
      netTotal: input.netTotal,
      taxAmounts: input.taxAmounts,
      grossTotal: input.grossTotal,
      currency: input.currency,
      locale: input.locale,
    },
    tableColumns(input.items).totalsLabel,
    y,
  )
  if (hasIban) y = Math.max(y, top + 30)
  y += 5
  drawFooterText(frame, substitutePlaceholders(input.footerText), y)
  finishDocument(frame)
  doc.setProperties({ title: `${translate('invoice.invoice_label')} ${input.invoiceNumber}` })
  return doc
}

export async function generateInvoicePdfDataUri(
  input: InvoicePdfInput,
  translate: Translate,
  formatDate: FormatDate,
  substitutePlaceholders: Substitute,
  unitLabel: UnitLabel,
): Promise<string> {
  const doc = await buildInvoicePdf(input, translate, formatDate, substitutePlaceholders, unitLabel)
  return pdfDataUri(documentBytes(doc).base64)
}
