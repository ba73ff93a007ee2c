export { buildInvoicePdf, generateInvoicePdfDataUri, type InvoicePdfInput } from './invoice'
export { buildEpcPayload } from './epc'
export * from './layout'
export type { PdfLineItem } from '@/views/documents/items'
