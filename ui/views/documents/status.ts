// Status badges of the invoice and quote lists and editors.
import { parseDocumentDate } from './dates'

export type BadgeVariant = 'default' | 'success' | 'warning' | 'error' | 'info'

const INVOICE_VARIANTS: Record<string, BadgeVariant> = {
  draft: 'default',
  sent: 'info',
  paid: 'success',
  cancelled: 'error',
}

export function invoiceBadgeVariant(status: string | null | undefined): BadgeVariant {
  return INVOICE_VARIANTS[status ?? ''] ?? 'default'
}

/** The catalog label of a known status, else the status text itself. */
export function invoiceStatusLabel(status: string | null | undefined, t: (key: string) => string): string {
  const s = status ?? ''
  return s in INVOICE_VARIANTS ? t(`invoice.${s}`) : s
}

const QUOTE_VARIANTS: Record<string, BadgeVariant> = {
  draft: 'default',
  sent: 'info',
  accepted: 'success',
  rejected: 'error',
}

/** Whether a document date lies before today's local calendar day. A quote "valid until" a day
 *  is still valid on that day, so it has passed only from the day after. */
export function isPastDate(text: string | null | undefined, now: Date = new Date()): boolean {
  const date = parseDocumentDate(text)
  if (!date) return false
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate())
  return date.getTime() < today.getTime()
}

/** Expired is shown, never stored: an open quote whose validity has run out. */
export function isQuoteExpired(status: string | null | undefined, validUntil: string | null | undefined, now?: Date): boolean {
  return status !== 'accepted' && status !== 'rejected' && isPastDate(validUntil, now)
}

/** The editor's badge: the stored status alone. */
export function quoteStatusBadgeVariant(status: string | null | undefined): BadgeVariant {
  return QUOTE_VARIANTS[status ?? ''] ?? 'default'
}

export function quoteStatusText(status: string | null | undefined, t: (key: string) => string): string {
  const s = status ?? ''
  return s in QUOTE_VARIANTS ? t(`quote.${s}`) : s
}

/** The list's badge: Expired before the stored status. */
export function quoteBadgeVariant(status: string | null | undefined, validUntil: string | null | undefined, now?: Date): BadgeVariant {
  return isQuoteExpired(status, validUntil, now) ? 'warning' : quoteStatusBadgeVariant(status)
}

export function quoteStatusLabel(
  status: string | null | undefined,
  validUntil: string | null | undefined,
  t: (key: string) => string,
  now?: Date,
): string {
  return isQuoteExpired(status, validUntil, now) ? t('quote.expired') : quoteStatusText(status, t)
}

export type QuoteAction = 'edit' | 'convert' | 'accept' | 'reject' | 'delete'

/** What the list offers for a quote, in display order; only the stored status counts. */
export function quoteActions(status: string | null | undefined): QuoteAction[] {
  const actions: QuoteAction[] = ['edit']
  if (status === 'accepted') actions.push('convert')
  if (status === 'sent') actions.push('accept', 'reject')
  actions.push('delete')
  return actions
}
