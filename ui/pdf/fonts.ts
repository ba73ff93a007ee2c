// The documents print with an embedded Unicode font: the PDF standard fonts cover Latin-1 only
// and garble names such as "Łódź" or "Dvořák". Liberation Sans has Helvetica's advance widths,
// so every position measured for Helvetica holds.
import type { jsPDF } from 'jspdf'
import regular from './fonts/liberationSansRegular'
import bold from './fonts/liberationSansBold'

export type FontStyle = 'normal' | 'bold'

// Each face is registered under its own PostScript name: the name is what a reader shows and
// matches against, and both faces under one name leave only the font's name table to say
// which one is bold.
const FACES: Record<FontStyle, { file: string; name: string; data: string }> = {
  normal: { file: 'LiberationSans-Regular.ttf', name: 'LiberationSans', data: regular },
  bold: { file: 'LiberationSans-Bold.ttf', name: 'LiberationSans-Bold', data: bold },
}

export const PDF_FONT = FACES.normal.name

export function registerPdfFont(doc: jsPDF): void {
  for (const [style, face] of Object.entries(FACES)) {
    doc.addFileToVFS(face.file, face.data)
    doc.addFont(face.file, face.name, style, undefined, 'Identity-H')
  }
  setPdfFont(doc, 'normal')
}

export function setPdfFont(doc: jsPDF, style: FontStyle): void {
  doc.setFont(FACES[style].name, style)
}
