import type { CustomerDocumentCounts } from '@/data'

type Translate = (key: string) => string

function part(count: number, singular: string, plural: string, t: Translate): string {
  return `${count} ${t(count === 1 ? singular : plural).toLowerCase()}`
}

/** "2 invoices and 1 quote": what still refers to a customer, for the refusal to delete it. */
export function documentsPhrase(counts: CustomerDocumentCounts, t: Translate): string {
  const parts: string[] = []
  if (counts.invoices > 0) parts.push(part(counts.invoices, 'invoice.invoice_label', 'nav.invoices', t))
  if (counts.quotes > 0) parts.push(part(counts.quotes, 'quote.quote_label', 'nav.quotes', t))
  return parts.join(` ${t('common.and')} `)
}
