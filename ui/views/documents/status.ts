// Status badges of the invoice list and editor.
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
