// Page layout shared by the invoice and the quote document: A4 portrait in millimetres,
// margins of 20, content kept above 262 and a page footer band from 267 to 280.
import { jsPDF } from 'jspdf'
import { registerPdfFont, setPdfFont } from './fonts'
import { fitLogoBox, printableLogo } from './logo'
import { bytesToBase64 } from '@/bridge/base64'
import { roundMoney, toNumber } from '@/documents/totals'
import { formatCurrency } from '@/components/formatCurrency'
import type { PdfLineItem } from '@/documents/items'

export const PAGE_WIDTH = 210
export const PAGE_HEIGHT = 297
export const MARGIN = 20
/** Content stays above this line; below it the page footer follows. */
export const CONTENT_BOTTOM = PAGE_HEIGHT - 35
const LOGO_GAP = 18
const LINE_HEIGHT_FACTOR = 1.15
const PT_TO_MM = 25.4 / 72

export type Rgb = [number, number, number]
export const BLACK: Rgb = [0, 0, 0]
export const WHITE: Rgb = [255, 255, 255]
export const GREY_SENDER: Rgb = [128, 128, 128]
export const GREY_NOTES: Rgb = [100, 100, 100]
export const GREY_FOOTER: Rgb = [120, 120, 120]
export const GREY_RULE: Rgb = [200, 200, 200]

/** The company fields a document prints (a `company_info` row fits). */
export interface PdfCompanyInfo {
  company_name?: string | null
  address?: string | null
  postal_code?: string | null
  city?: string | null
  country?: string | null
  vat_number?: string | null
  tax_number?: string | null
  bank_name?: string | null
  iban?: string | null
  bic?: string | null
  logo?: string | null
}

export type Translate = (key: string) => string
export type FormatDate = (text: string) => string
export type Substitute = (text: string) => string
export type UnitLabel = (unit: string) => string

const present = (text: string | null | undefined): text is string => !!text && text.trim() !== ''
const joinPresent = (parts: (string | null | undefined)[], separator: string) =>
  parts.filter(present).join(separator)

function postalCity(info: PdfCompanyInfo): string {
  return joinPresent([info.postal_code, info.city], ' ')
}

export function formatSenderLine(companyInfo: PdfCompanyInfo | null | undefined): string {
  if (!companyInfo) return ''
  return joinPresent([companyInfo.company_name, companyInfo.address, postalCity(companyInfo)], ' • ')
}

/** Money as the interface shows it (narrow symbol), in the document's language. */
export function formatPdfCurrency(amount: number, currency: string, locale: string): string {
  return formatCurrency(roundMoney(toNumber(amount)), currency || 'EUR', locale)
}

/** Quantities, rates and positions: shortest decimal form with a point, in every language. */
export function formatPlainNumber(value: number): string {
  const n = toNumber(value)
  return String(Number(n.toPrecision(12)))
}

export function hasAnyDiscount(items: readonly { discount: number }[]): boolean {
  return items.some((item) => toNumber(item.discount) > 0)
}

export function setTextStyle(doc: jsPDF, size: number, style: 'normal' | 'bold', color: Rgb): void {
  setPdfFont(doc, style)
  doc.setFontSize(size)
  doc.setTextColor(color[0], color[1], color[2])
}

/** Distance between the lines of a text block drawn at this size. */
export function lineSpacing(size: number): number {
  return size * LINE_HEIGHT_FACTOR * PT_TO_MM
}

export function createPdfDocument(): jsPDF {
  // Only the faces a document prints are declared: jsPDF lists the fourteen standard fonts
  // otherwise, and readers show them as fonts of the document that are not embedded.
  const doc = new jsPDF({ orientation: 'portrait', unit: 'mm', format: 'a4', putOnlyUsedFonts: true, compress: true })
  registerPdfFont(doc)
  doc.setLineWidth(0.2)
  return doc
}

/** How raster images are stored: jsPDF writes PNG pixels uncompressed unless told otherwise
 *  (a JPEG keeps its own data whatever this says). */
export const IMAGE_COMPRESSION = 'MEDIUM'

interface LogoFit {
  format: 'PNG' | 'JPEG'
  width: number
  height: number
}

function fitLogo(doc: jsPDF, logo: string): LogoFit | null {
  let props: { fileType?: string; width?: number; height?: number }
  try {
    props = doc.getImageProperties(logo) as typeof props
  } catch {
    return null
  }
  const format = props.fileType === 'PNG' ? 'PNG' : props.fileType === 'JPEG' ? 'JPEG' : null
  if (!format) return null
  return { format, ...fitLogoBox(props.width ?? 0, props.height ?? 0) }
}

/** Draws the logo with its top at y and its right edge on the right margin; the y below the
 *  logo block. A logo that is no PNG or JPEG is left out: an SVG is drawn to a PNG before
 *  (`startDocument`). */
export function drawLogo(
  doc: jsPDF,
  companyInfo: PdfCompanyInfo | null | undefined,
  pageWidth: number,
  margin: number,
  y: number,
): number {
  const logo = companyInfo?.logo
  if (!logo) return y + LOGO_GAP
  const fit = fitLogo(doc, logo)
  if (!fit) return y + LOGO_GAP
  try {
    // One alias: the image is stored once however many pages repeat it.
    doc.addImage(logo, fit.format, pageWidth - margin - fit.width, y, fit.width, fit.height, 'company-logo', IMAGE_COMPRESSION)
  } catch {
    return y + LOGO_GAP
  }
  return y + fit.height + LOGO_GAP
}

/** The page-break rule: when y + needed would pass 262, close the page with its footer and
 *  continue below the logo block of a new page. */
export function ensurePageSpace(
  doc: jsPDF,
  y: number,
  needed: number,
  companyInfo: PdfCompanyInfo | null | undefined,
  pageWidth: number,
  margin: number,
  translate: Translate,
): number {
  if (y + needed <= CONTENT_BOTTOM) return y
  drawPageFooter(doc, companyInfo, pageWidth, margin, translate)
  doc.addPage()
  return drawLogo(doc, companyInfo, pageWidth, margin, 20)
}

export function drawPageFooter(
  doc: jsPDF,
  companyInfo: PdfCompanyInfo | null | undefined,
  pageWidth: number,
  margin: number,
  translate: Translate,
): void {
  if (!companyInfo) return
  const rule = PAGE_HEIGHT - 30
  doc.setDrawColor(GREY_RULE[0], GREY_RULE[1], GREY_RULE[2])
  doc.line(margin, rule, pageWidth - margin, rule)
  setTextStyle(doc, 7, 'normal', GREY_FOOTER)
  const c = companyInfo
  doc.text(joinPresent([c.company_name, c.address, postalCity(c), c.country], ' • '), margin, rule + 5)
  const taxLine = joinPresent(
    [
      present(c.vat_number) ? `${translate('invoice.vat_label')}: ${c.vat_number}` : '',
      present(c.tax_number) ? `${translate('invoice.tax_label')}: ${c.tax_number}` : '',
    ],
    ' • ',
  )
  if (taxLine) doc.text(taxLine, margin, rule + 9)
  const bankLine = joinPresent(
    [c.bank_name, present(c.iban) ? `IBAN: ${c.iban}` : '', present(c.bic) ? `BIC: ${c.bic}` : ''],
    ' • ',
  )
  if (bankLine) doc.text(bankLine, margin, rule + 13)
}

// ---- the parts of a document that invoice and quote share ----

/** What every drawing step needs to break pages the same way. */
export interface DocumentFrame {
  doc: jsPDF
  companyInfo: PdfCompanyInfo | null | undefined
  translate: Translate
  /** The y below the logo block, where content starts on every page. */
  pageTop: number
}

/** A new document with the logo block drawn; the logo is made printable once, for every page. */
export async function startDocument(
  companyInfo: PdfCompanyInfo | null | undefined,
  translate: Translate,
): Promise<DocumentFrame> {
  const company = companyInfo?.logo ? { ...companyInfo, logo: await printableLogo(companyInfo.logo) } : companyInfo
  const doc = createPdfDocument()
  const pageTop = drawLogo(doc, company, PAGE_WIDTH, MARGIN, 20)
  return { doc, companyInfo: company, translate, pageTop }
}

export function ensureSpace(frame: DocumentFrame, y: number, needed: number): number {
  // A block taller than a whole page cannot be kept together; ask only for what a page holds.
  const fits = Math.min(needed, CONTENT_BOTTOM - frame.pageTop)
  return ensurePageSpace(frame.doc, y, fits, frame.companyInfo, PAGE_WIDTH, MARGIN, frame.translate)
}

export interface RightColumnRow {
  label: string
  value: string
  /** Whether the next row moves down by 5. */
  advance: boolean
}

export interface Recipient {
  customerName: string
  customerAddress: string
  customerPostalCode: string
  customerCity: string
  customerCountry: string
}

const RECIPIENT_WIDTH = 130 - MARGIN - 5

/** Sender line, recipient and the right column from the top T; answers the title's y. */
export function drawAddressBlock(frame: DocumentFrame, recipient: Recipient, rows: RightColumnRow[]): number {
  const { doc } = frame
  const top = frame.pageTop
  setTextStyle(doc, 8, 'normal', GREY_SENDER)
  doc.text(formatSenderLine(frame.companyInfo), MARGIN, top)

  setTextStyle(doc, 10, 'normal', BLACK)
  let left = top + 10
  const lines = [
    recipient.customerName,
    recipient.customerAddress,
    `${recipient.customerPostalCode ?? ''} ${recipient.customerCity ?? ''}`.trim(),
    recipient.customerCountry,
  ].filter(present)
  for (const line of lines) {
    // A long name wraps instead of running into the right column.
    for (const part of doc.splitTextToSize(line, RECIPIENT_WIDTH) as string[]) {
      doc.text(part, MARGIN, left)
      left += 5
    }
  }

  let right = top
  for (const row of rows) {
    setTextStyle(doc, 9, 'normal', BLACK)
    doc.text(row.label, LABEL_X, right)
    const value = fitRowValue(doc, row.label, row.value)
    doc.setFontSize(value.size)
    right += value.offset
    value.lines.forEach((line, i) => doc.text(line, PAGE_WIDTH - MARGIN, right + i * VALUE_LINE, { align: 'right' }))
    right += (value.lines.length - 1) * VALUE_LINE + (row.advance ? 5 : 0)
  }
  setTextStyle(doc, 9, 'normal', BLACK)
  return Math.max(left, right) + 15
}

const LABEL_X = 130
/** Room kept between a label and its value. */
const VALUE_GAP = 3
/** A value may shrink this far to stay on one line. */
const MIN_VALUE_SIZE = 8
const VALUE_LINE = 4

interface ValuePlacement {
  size: number
  lines: string[]
  /** Distance of the first line below the label's baseline. */
  offset: number
}

/** How a right-column value fits (9 pt text set): beside its label as it is or a little
 *  smaller; else whole on the line under its label, since a document number split over lines
 *  is easily copied wrong; only a value wider than the whole column wraps. */
function fitRowValue(doc: jsPDF, label: string, value: string): ValuePlacement {
  const beside = PAGE_WIDTH - MARGIN - (LABEL_X + doc.getTextWidth(label) + VALUE_GAP)
  const below = PAGE_WIDTH - MARGIN - LABEL_X
  const width = doc.getTextWidth(value)
  const shrunk = (room: number) => Math.floor(((9 * room) / width) * 10) / 10
  for (const [room, offset] of [
    [beside, 0],
    [below, VALUE_LINE],
  ]) {
    if (width <= room) return { size: 9, lines: [value], offset }
    if (shrunk(room) >= MIN_VALUE_SIZE) return { size: shrunk(room), lines: [value], offset }
  }
  return { size: 9, lines: breakToWidth(doc, value, below), offset: VALUE_LINE }
}

/** Lines no wider than `width` in the current type: breaks after blanks, hyphens, slashes,
 *  dots and underscores where it can (document numbers have no blanks), else between letters. */
export function breakToWidth(doc: jsPDF, text: string, width: number): string[] {
  const fits = (t: string) => doc.getTextWidth(t.trimEnd()) <= width
  const lines: string[] = []
  let line = ''
  for (const token of text.match(/[^\s\-/_.]*[\s\-/_.]*/g)!.filter(Boolean)) {
    if (fits(line + token)) {
      line += token
      continue
    }
    if (line) lines.push(line.trimEnd())
    line = ''
    for (const char of Array.from(token)) {
      if (line && !fits(line + char)) {
        lines.push(line.trimEnd())
        line = ''
      }
      line += char
    }
  }
  if (line.trimEnd() || lines.length === 0) lines.push(line.trimEnd())
  return lines
}

export function drawTitle(frame: DocumentFrame, title: string, y: number): number {
  setTextStyle(frame.doc, 12, 'bold', BLACK)
  frame.doc.text(title, MARGIN, y)
  return y + 10
}

/** Draws lines from baseline y at the block spacing of the size, breaking the page between
 *  lines when one would pass the content bottom. Answers the baseline of the last line and
 *  how many lines stand on the last page. */
function drawLinesBreaking(
  frame: DocumentFrame,
  lines: string[],
  x: number,
  y: number,
  spacing: number,
  restyle: () => void,
): { lastY: number; onLastPage: number; firstY: number } {
  restyle()
  let lineY = y
  let firstY = y
  let onPage = 0
  lines.forEach((line, i) => {
    if (i > 0) lineY += spacing
    const pages = frame.doc.getNumberOfPages()
    const next = ensurePageSpace(frame.doc, lineY, 0, frame.companyInfo, PAGE_WIDTH, MARGIN, frame.translate)
    if (frame.doc.getNumberOfPages() !== pages) {
      lineY = next
      firstY = next
      onPage = 0
      restyle()
    }
    frame.doc.text(line, x, lineY)
    onPage++
  })
  return { lastY: lineY, onLastPage: onPage, firstY }
}

/** A wrapped text block in 9 pt black over the content width, advancing 4 per line plus 5. */
function drawTextBlock(frame: DocumentFrame, text: string, y: number): number {
  const { doc } = frame
  setTextStyle(doc, 9, 'normal', BLACK)
  const lines = doc.splitTextToSize(text, PAGE_WIDTH - 2 * MARGIN) as string[]
  const drawn = drawLinesBreaking(frame, lines, MARGIN, y, lineSpacing(9), () =>
    setTextStyle(doc, 9, 'normal', BLACK),
  )
  return drawn.firstY + drawn.onLastPage * 4 + 5
}

/** The header text under the title (placeholders already replaced); y += 5 when empty. */
export function drawHeaderText(frame: DocumentFrame, text: string, y: number): number {
  if (!text) return y + 5
  return drawTextBlock(frame, text, y)
}

/** The footer text after the totals, moved whole to a new page when it does not fit. */
export function drawFooterText(frame: DocumentFrame, text: string, y: number): number {
  if (!text) return y
  setTextStyle(frame.doc, 9, 'normal', BLACK)
  const lines = frame.doc.splitTextToSize(text, PAGE_WIDTH - 2 * MARGIN) as string[]
  const start = ensureSpace(frame, y, lines.length * 4 + 5)
  return drawTextBlock(frame, text, start)
}

export interface TableColumns {
  quantity: number
  unitPrice: number
  taxRate: number
  discount: number | null
  totalTitle: number
  totalValue: number
  totalsLabel: number
}

export const COLUMNS_WITH_DISCOUNT: TableColumns = {
  quantity: 90,
  unitPrice: 127,
  taxRate: 130,
  discount: 150,
  totalTitle: 175,
  totalValue: 185,
  totalsLabel: 110,
}
export const COLUMNS_WITHOUT_DISCOUNT: TableColumns = {
  quantity: 100,
  unitPrice: 147,
  taxRate: 150,
  discount: null,
  totalTitle: 175,
  totalValue: 185,
  totalsLabel: 100,
}

export function tableColumns(items: readonly PdfLineItem[]): TableColumns {
  return hasAnyDiscount(items) ? COLUMNS_WITH_DISCOUNT : COLUMNS_WITHOUT_DISCOUNT
}

const POSITION_X = 22
const DESCRIPTION_X = 30
const NOTES_WIDTH = 58
const DESCRIPTION_LINE = 4
const NOTES_LINE = 3.5

/** The description wraps inside its column, which ends 2 before the quantity column. */
export function descriptionWidth(columns: TableColumns): number {
  return columns.quantity - DESCRIPTION_X - 2
}

export interface ItemTableOptions {
  items: readonly PdfLineItem[]
  currency: string
  locale: string
  unitLabel: UnitLabel
}

/** Table header bar and one line per item; answers the y after the last item. */
export function drawItemTable(frame: DocumentFrame, options: ItemTableOptions, y: number): number {
  const { doc, translate } = frame
  const { items, currency, locale, unitLabel } = options
  const columns = tableColumns(items)
  const money = (amount: number) => formatPdfCurrency(amount, currency, locale)

  y = ensureSpace(frame, y, 20)
  doc.setFillColor(0, 0, 0)
  doc.rect(MARGIN, y - 5, PAGE_WIDTH - 2 * MARGIN, 8, 'F')
  setTextStyle(doc, 9, 'bold', WHITE)
  doc.text(translate('invoice.position'), POSITION_X, y)
  doc.text(translate('invoice.description'), DESCRIPTION_X, y)
  doc.text(translate('invoice.quantity'), columns.quantity, y)
  doc.text(translate('invoice.price_net'), columns.unitPrice, y, { align: 'right' })
  doc.text(translate('invoice.tax_rate'), columns.taxRate, y)
  if (columns.discount !== null) doc.text(translate('invoice.discount'), columns.discount, y)
  doc.text(translate('invoice.total'), columns.totalTitle, y)
  y += 8

  const itemStyle = () => setTextStyle(doc, 9, 'normal', BLACK)
  const notesStyle = () => setTextStyle(doc, 8, 'normal', GREY_NOTES)
  for (const item of items) {
    itemStyle()
    const description = doc.splitTextToSize(item.description ?? '', descriptionWidth(columns)) as string[]
    if (description.length === 0) description.push('')
    notesStyle()
    const notes = item.notes ? (doc.splitTextToSize(item.notes, NOTES_WIDTH) as string[]) : []
    const needed =
      (notes.length ? 15 : 8) +
      (description.length - 1) * DESCRIPTION_LINE +
      Math.max(0, notes.length - 2) * NOTES_LINE
    y = ensureSpace(frame, y, needed)

    itemStyle()
    const lineTotal = roundMoney(
      toNumber(item.quantity) * toNumber(item.unitPrice) * (1 - toNumber(item.discount) / 100),
    )
    doc.text(formatPlainNumber(item.position), POSITION_X, y)
    doc.text(description[0], DESCRIPTION_X, y)
    const quantity = `${formatPlainNumber(item.quantity)} ${unitLabel(item.unit)}`
    doc.text(quantity, columns.quantity, y)
    drawAmount(doc, money(item.unitPrice), columns.unitPrice, columns.quantity + doc.getTextWidth(quantity), y)
    const rate = `${formatPlainNumber(item.taxRate)}%`
    doc.text(rate, columns.taxRate, y)
    let beforeTotal = columns.taxRate + doc.getTextWidth(rate)
    if (columns.discount !== null) {
      const discount = toNumber(item.discount) > 0 ? `${formatPlainNumber(item.discount)}%` : '-'
      doc.text(discount, columns.discount, y)
      beforeTotal = columns.discount + doc.getTextWidth(discount)
    }
    drawAmount(doc, money(lineTotal), columns.totalValue, beforeTotal, y)
    if (description.length > 1) {
      const rest = drawLinesBreaking(frame, description.slice(1), DESCRIPTION_X, y + DESCRIPTION_LINE, DESCRIPTION_LINE, itemStyle)
      y = rest.lastY
    }
    y += 5
    if (notes.length) {
      const drawn = drawLinesBreaking(frame, notes, DESCRIPTION_X, y, NOTES_LINE, notesStyle)
      y = drawn.lastY + NOTES_LINE
      itemStyle()
    }
    y += 4
  }
  return y
}

/** Room kept between an amount and the text to its left. */
const AMOUNT_GAP = 1.5

/** An amount right-aligned at `right`, in the current type or, where it would come closer than
 *  the gap to the text that ends at `leftEnd`, smaller until it fits. */
export function drawAmount(doc: jsPDF, text: string, right: number, leftEnd: number, y: number): void {
  const room = right - leftEnd - AMOUNT_GAP
  const width = doc.getTextWidth(text)
  if (width <= room) {
    doc.text(text, right, y, { align: 'right' })
    return
  }
  const size = doc.getFontSize()
  doc.setFontSize(Math.max(1, Math.floor(((size * room) / width) * 10) / 10))
  doc.text(text, right, y, { align: 'right' })
  doc.setFontSize(size)
}

export interface TotalsFigures {
  netTotal: number
  taxAmounts: Map<number, number>
  grossTotal: number
  currency: string
  locale: string
}

/** Net total, one line per tax group and the gross total in bold; answers y after the block. */
export function drawTotalsLines(frame: DocumentFrame, figures: TotalsFigures, labelX: number, y: number): number {
  const { doc, translate } = frame
  const amountX = 185
  const money = (amount: number) => formatPdfCurrency(amount, figures.currency, figures.locale)
  const line = (label: string, amount: number) => {
    doc.text(label, labelX, y)
    drawAmount(doc, money(amount), amountX, labelX + doc.getTextWidth(label), y)
  }
  setTextStyle(doc, 9, 'normal', BLACK)
  line(`${translate('invoice.net_total')}:`, figures.netTotal)
  y += 6
  for (const [rate, amount] of figures.taxAmounts) {
    line(`${translate('invoice.tax_amount')} ${formatPlainNumber(rate)}%:`, amount)
    y += 6
  }
  setTextStyle(doc, 9, 'bold', BLACK)
  line(`${translate('invoice.gross_total')}:`, figures.grossTotal)
  setTextStyle(doc, 9, 'normal', BLACK)
  return y + 10
}

/** The grey rule above the totals block. */
export function drawTotalsRule(frame: DocumentFrame, y: number): void {
  frame.doc.setDrawColor(GREY_RULE[0], GREY_RULE[1], GREY_RULE[2])
  frame.doc.line(MARGIN, y, PAGE_WIDTH - MARGIN, y)
}

export function finishDocument(frame: DocumentFrame): void {
  drawPageFooter(frame.doc, frame.companyInfo, PAGE_WIDTH, MARGIN, frame.translate)
}

/** "data:application/pdf;filename=generated.pdf;base64," and the document's bytes. */
export function pdfDataUri(base64: string): string {
  return `data:application/pdf;filename=generated.pdf;base64,${base64}`
}

/** The bytes of a finished document and their Base64 text, from one and the same build. */
export function documentBytes(doc: jsPDF): { bytes: Uint8Array; base64: string } {
  const bytes = new Uint8Array(doc.output('arraybuffer'))
  return { bytes, base64: bytesToBase64(bytes) }
}
