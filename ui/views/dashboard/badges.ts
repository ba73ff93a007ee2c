import type { BadgeVariant } from '../documents/status'

const VARIANTS: Record<string, BadgeVariant> = {
  draft: 'default',
  sent: 'info',
  paid: 'success',
  cancelled: 'error',
  accepted: 'success',
  rejected: 'error',
}

const LABELLED: Record<'invoice' | 'quote', string[]> = {
  invoice: ['draft', 'sent', 'paid', 'cancelled'],
  quote: ['draft', 'sent', 'accepted', 'rejected'],
}

export function badgeVariant(status: string | null | undefined): BadgeVariant {
  return VARIANTS[status ?? ''] ?? 'default'
}

/** The catalog label of a stored status; any other value is shown as it is. */
export function statusLabel(kind: 'invoice' | 'quote', status: string | null | undefined, t: (key: string) => string): string {
  const s = status ?? ''
  return LABELLED[kind].includes(s) ? t(`${kind}.${s}`) : s
}
