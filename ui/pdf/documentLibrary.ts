// What the editors make documents with: jsPDF, the document font and the layouts of invoices and
// quotes, run when an editor is first shown.
export { buildInvoicePdf, generateInvoicePdfDataUri } from './invoice'
export { buildQuotePdf, generateQuotePdfDataUri } from './quote'
export { documentBytes } from './layout'
