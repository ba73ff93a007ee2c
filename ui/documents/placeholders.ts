// Document placeholders ({due_date}, {customer_name} ...) stay in the stored header and footer
// texts as typed and are filled in only when a PDF is built.

export type PlaceholderValues = Record<string, string>

const PLACEHOLDER = /\{([a-z_]+)\}/g

const known = (values: PlaceholderValues, name: string) => Object.prototype.hasOwnProperty.call(values, name)

/** Replaces every {name} whose name has a value; other braces stay as typed. One pass, so a value
 *  that itself contains braces (a customer called "{company_name}") is printed literally. A line
 *  whose placeholders all come out empty is left out: "due by {due_date}." without a due date
 *  would say nothing. */
export function substitutePlaceholders(text: string | null | undefined, values: PlaceholderValues): string {
  if (!text) return ''
  const lines: string[] = []
  for (const line of text.split('\n')) {
    const names = [...line.matchAll(PLACEHOLDER)].map((m) => m[1]).filter((name) => known(values, name))
    if (names.length > 0 && names.every((name) => !values[name])) continue
    lines.push(line.replace(PLACEHOLDER, (whole, name: string) => (known(values, name) ? values[name] : whole)))
  }
  return lines.join('\n')
}

interface CommonSources {
  customerName: string
  customerCompany?: string | null
  contactPerson?: string | null
  userName?: string | null
  companyName?: string | null
  totalAmount: string
  netAmount: string
}

function common(s: CommonSources): PlaceholderValues {
  return {
    customer_name: s.customerName ?? '',
    customer_company: s.customerCompany ?? '',
    contact_person: s.contactPerson || s.userName || '',
    company_name: s.companyName ?? '',
    total_amount: s.totalAmount,
    net_amount: s.netAmount,
  }
}

export interface InvoicePlaceholderSources extends CommonSources {
  /** Already formatted dates; empty when the date is not set. */
  dueDate: string
  deliveryDate: string
  invoiceDate: string
  invoiceNumber: string
  referenceNumber: string
}

export function invoicePlaceholderValues(s: InvoicePlaceholderSources): PlaceholderValues {
  return {
    due_date: s.dueDate,
    delivery_date: s.deliveryDate,
    invoice_date: s.invoiceDate,
    invoice_number: s.invoiceNumber ?? '',
    reference_number: s.referenceNumber ?? '',
    ...common(s),
  }
}

export interface QuotePlaceholderSources extends CommonSources {
  validUntil: string
  quoteDate: string
  quoteNumber: string
}

export function quotePlaceholderValues(s: QuotePlaceholderSources): PlaceholderValues {
  return {
    valid_until: s.validUntil,
    quote_date: s.quoteDate,
    quote_number: s.quoteNumber ?? '',
    ...common(s),
  }
}
