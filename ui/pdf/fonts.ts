// The documents print with an embedded Unicode font: the PDF standard fonts cover Latin-1 only
// and garble names such as "Łódź" or "Dvořák". Liberation Sans has Helvetica's advance widths,
// so every position measured for Helvetica holds.
import type { jsPDF } from 'jspdf'
import regular from './fonts/liberationSansRegular'
import bold from './fonts/liberationSansBold'

export const PDF_FONT = 'LiberationSans'

export function registerPdfFont(doc: jsPDF): void {
  doc.addFileToVFS('LiberationSans-Regular.ttf', regular)
  doc.addFont('LiberationSans-Regular.ttf', PDF_FONT, 'normal', undefined, 'Identity-H')
  doc.addFileToVFS('LiberationSans-Bold.ttf', bold)
  doc.addFont('LiberationSans-Bold.ttf', PDF_FONT, 'bold', undefined, 'Identity-H')
  doc.setFont(PDF_FONT, 'normal')
}
