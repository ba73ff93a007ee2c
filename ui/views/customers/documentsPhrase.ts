import type { CustomerDocumentCounts } from '@/data'
import { countText } from '@/i18n'

type Translate = (key: string, params: Record<string, unknown>) => string

/** "2 invoices and 1 quote": what still refers to a customer, for the refusal to delete it. */
export function documentsPhrase(counts: CustomerDocumentCounts, t: Translate, locale?: string): string {
  const parts: string[] = []
  if (counts.invoices > 0) parts.push(countText(t, 'invoice.count', counts.invoices, locale))
  if (counts.quotes > 0) parts.push(countText(t, 'quote.count', counts.quotes, locale))
  return parts.join(` ${t('common.and', {})} `)
}
