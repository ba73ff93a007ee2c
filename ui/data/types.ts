// Records of the data-access layer: rows as the SQL bridge answers them (keys are the column
// names) and the argument records the record functions take.
import type { ENTITY_TABLES } from './db'

export type InvoiceStatus = 'draft' | 'sent' | 'paid' | 'cancelled'
export type QuoteStatus = 'draft' | 'sent' | 'accepted' | 'rejected'
export type ItemUnit = 'piece' | 'hour' | 'flat_rate'
export type Currency = 'EUR' | 'USD' | 'GBP' | 'CHF'

/** The nine synchronised tables, as the outbox names them. */
export type EntityTable = (typeof ENTITY_TABLES)[number]

export type SyncOperation = 'upsert' | 'delete' | 'lock'

/** Optional text of an argument record: absent, null and '' all count as empty. */
type Opt<T> = T | null | undefined

export type User = {
  id: number
  name: string
  created_at: string | null
  updated_at: string | null
  onboarding_completed: number
  uuid: string | null
  is_deleted: number
}

export type Customer = {
  id: number
  /** Null only on a customer whose name could not be decrypted (see `unreadable`). */
  name: string
  email: string | null
  phone: string | null
  company_name: string | null
  vat_number: string | null
  address: string | null
  postal_code: string | null
  city: string | null
  country: string | null
  created_by: number
  created_at: string | null
  updated_at: string | null
  uuid: string | null
  is_deleted: number
  /** Set by the reads when a protected field cannot be decrypted under the held key; that
   *  field then reads null and the stored ciphertext stays as it is. */
  unreadable?: true
}

export type CustomerFields = {
  name: string
  email?: Opt<string>
  phone?: Opt<string>
  company_name?: Opt<string>
  vat_number?: Opt<string>
  address?: Opt<string>
  postal_code?: Opt<string>
  city?: Opt<string>
  country?: Opt<string>
}

export type CustomerInput = CustomerFields & {
  created_by: number
}

/** An absent field keeps the stored value; an empty text clears it. */
export type CustomerUpdate = Partial<CustomerFields> & {
  id: number
}

export type CustomerDocumentCounts = {
  invoices: number
  quotes: number
}

export type Appointment = {
  id: number
  customer_id: number
  user_id: number
  title: string
  description: string | null
  notes: string | null
  start_time: string
  end_time: string
  paid: number | null
  price: number | null
  invoice_id: number | null
  created_at: string | null
  updated_at: string | null
  uuid: string | null
  is_deleted: number
}

export type Product = {
  id: number
  user_id: number
  name: string
  description: string | null
  unit_price: number
  unit: ItemUnit
  tax_rate: number
  created_at: string
  updated_at: string
  uuid: string | null
  is_deleted: number
}

export type ProductInput = {
  user_id: number
  name: string
  description?: Opt<string>
  unit_price: number
  unit?: Opt<ItemUnit>
  tax_rate?: Opt<number>
}

export type ProductUpdate = {
  id: number
  name?: Opt<string>
  description?: Opt<string>
  unit_price?: Opt<number>
  unit?: Opt<ItemUnit>
  tax_rate?: Opt<number>
}

export type CompanyInfo = {
  id: number
  user_id: number
  company_name: string | null
  address: string | null
  postal_code: string | null
  city: string | null
  country: string | null
  vat_number: string | null
  tax_number: string | null
  tax_percentage: number | null
  iban: string | null
  bic: string | null
  logo: string | null
  created_at: string | null
  updated_at: string | null
  bank_name: string | null
  default_invoice_header: string | null
  default_invoice_footer: string | null
  default_quote_header: string | null
  default_quote_footer: string | null
  contact_person: string | null
  uuid: string | null
  is_deleted: number
  default_currency: string | null
}

/** A save replaces all eighteen fields: pass a stored value again to keep it. */
export type CompanyInfoInput = {
  user_id: number
  company_name?: Opt<string>
  contact_person?: Opt<string>
  address?: Opt<string>
  postal_code?: Opt<string>
  city?: Opt<string>
  country?: Opt<string>
  vat_number?: Opt<string>
  tax_number?: Opt<string>
  tax_percentage?: Opt<number>
  iban?: Opt<string>
  bic?: Opt<string>
  bank_name?: Opt<string>
  logo?: Opt<string>
  default_invoice_header?: Opt<string>
  default_invoice_footer?: Opt<string>
  default_quote_header?: Opt<string>
  default_quote_footer?: Opt<string>
  default_currency?: Opt<string>
}

export type Invoice = {
  id: number
  uuid: string | null
  invoice_number: string
  user_id: number
  customer_id: number | null
  customer_name: string
  customer_email: string | null
  customer_phone: string | null
  customer_address: string | null
  customer_postal_code: string | null
  customer_city: string | null
  customer_country: string | null
  invoice_date: string
  due_date: string | null
  delivery_date: string | null
  reference_number: string | null
  header_text: string | null
  footer_text: string | null
  total_amount: number
  status: InvoiceStatus | null
  notes: string | null
  pdf_data: string | null
  locked_at: string | null
  is_deleted: number | null
  created_at: string | null
  updated_at: string | null
  currency: string | null
  paid_at: string | null
}

export type InvoiceItem = {
  id: number
  invoice_id: number
  appointment_id: number | null
  position: number
  description: string
  quantity: number | null
  unit_price: number
  total: number
  unit: ItemUnit
  tax_rate: number
  discount: number
  uuid: string | null
  is_deleted: number
  notes: string | null
}

export type InvoiceWithItems = Invoice & {
  items: InvoiceItem[]
}

export type InvoiceItemInput = {
  appointment_id?: Opt<number>
  position: number
  description: string
  notes?: Opt<string>
  quantity: number
  unit?: Opt<ItemUnit>
  unit_price: number
  tax_rate?: Opt<number>
  discount?: Opt<number>
  total: number
}

/** The document fields an update may change; shared by invoices on create and update. */
type InvoiceDocumentFields = {
  customer_name: string
  customer_email?: Opt<string>
  customer_phone?: Opt<string>
  customer_address?: Opt<string>
  customer_postal_code?: Opt<string>
  customer_city?: Opt<string>
  customer_country?: Opt<string>
  due_date?: Opt<string>
  delivery_date?: Opt<string>
  reference_number?: Opt<string>
  header_text?: Opt<string>
  footer_text?: Opt<string>
  total_amount: number
  status: InvoiceStatus | string
  notes?: Opt<string>
  currency?: Opt<string>
}

export type InvoiceInput = InvoiceDocumentFields & {
  invoice_number: string
  user_id: number
  customer_id?: Opt<number>
  invoice_date: string
}

/** Number, owner, customer link and invoice date never change on update. An absent field
 *  keeps the stored value; `items`, when given (even empty), replaces all items. */
export type InvoiceUpdate = Partial<InvoiceDocumentFields> & {
  id: number
  items?: InvoiceItemInput[]
}

export type Quote = {
  id: number
  quote_number: string
  user_id: number
  customer_id: number
  customer_name: string
  customer_email: string | null
  customer_phone: string | null
  customer_address: string | null
  customer_postal_code: string | null
  customer_city: string | null
  customer_country: string | null
  quote_date: string
  valid_until: string | null
  total_amount: number
  status: QuoteStatus
  notes: string | null
  pdf_data: string | null
  created_at: string
  updated_at: string
  header_text: string | null
  footer_text: string | null
  uuid: string | null
  is_deleted: number
  currency: string | null
}

export type QuoteItem = {
  id: number
  quote_id: number
  position: number
  description: string
  quantity: number
  unit_price: number
  total: number
  unit: ItemUnit
  tax_rate: number
  discount: number
  uuid: string | null
  is_deleted: number
  notes: string | null
}

export type QuoteWithItems = Quote & {
  items: QuoteItem[]
}

export type QuoteItemInput = {
  position: number
  description: string
  notes?: Opt<string>
  quantity: number
  unit?: Opt<ItemUnit>
  unit_price: number
  tax_rate?: Opt<number>
  discount?: Opt<number>
  total: number
}

type QuoteDocumentFields = {
  customer_name: string
  customer_email?: Opt<string>
  customer_phone?: Opt<string>
  customer_address?: Opt<string>
  customer_postal_code?: Opt<string>
  customer_city?: Opt<string>
  customer_country?: Opt<string>
  valid_until?: Opt<string>
  header_text?: Opt<string>
  footer_text?: Opt<string>
  total_amount: number
  status: QuoteStatus | string
  notes?: Opt<string>
  currency?: Opt<string>
}

export type QuoteInput = QuoteDocumentFields & {
  quote_number: string
  user_id: number
  customer_id: number
  quote_date: string
}

export type QuoteUpdate = Partial<QuoteDocumentFields> & {
  id: number
  items?: QuoteItemInput[]
}

export type SearchResult = {
  id: number
  type: 'customer' | 'invoice' | 'quote'
  title: string
  subtitle?: string
  /** Documents: the two parts of the subtitle, so that the status can be shown in words. */
  customerName?: string
  status?: string
}

/** The columns the invoices list shows, and what its actions need. */
export type InvoiceListRow = Pick<
  Invoice,
  'id' | 'invoice_number' | 'customer_name' | 'invoice_date' | 'due_date' | 'total_amount' | 'currency' | 'status' | 'locked_at'
>

/** The columns the quotes list shows, and what its actions need. */
export type QuoteListRow = Pick<Quote, 'id' | 'quote_number' | 'customer_name' | 'quote_date' | 'valid_until' | 'total_amount' | 'currency' | 'status'>

/** The columns the dashboard's recent lists show. */
export type RecentInvoice = Pick<Invoice, 'id' | 'invoice_number' | 'customer_name' | 'invoice_date' | 'total_amount' | 'currency' | 'status' | 'created_at'>
export type RecentQuote = Pick<Quote, 'id' | 'quote_number' | 'customer_name' | 'quote_date' | 'total_amount' | 'currency' | 'status' | 'created_at'>

/** The columns the products list shows and its dialog edits. */
export type ProductListRow = Pick<Product, 'id' | 'name' | 'description' | 'unit_price' | 'unit' | 'tax_rate'>

export type TopCustomer = {
  name: string
  revenue: number
}

export type InvoicesByStatus = {
  draft: number
  sent: number
  paid: number
  cancelled: number
  [status: string]: number
}

/** A sum in one currency other than the one the figures count in. */
export type CurrencyAmount = {
  currency: string
  amount: number
}

/** Money figures count the invoices of `currency` only; the sums of the other currencies come
 *  apart, never added in. Counts of invoices cover every currency. */
export type DashboardStats = {
  currency: string
  totalRevenue: number
  otherRevenue: CurrencyAmount[]
  openInvoicesCount: number
  openInvoicesValue: number
  otherOpenInvoicesValue: CurrencyAmount[]
  customerCount: number
  quoteConversionRate: number
  invoicesByStatus: InvoicesByStatus
  recentInvoices: RecentInvoice[]
  recentQuotes: RecentQuote[]
  topCustomers: TopCustomer[]
}

export type MonthlyTrendRow = {
  month: string
  revenue: number
  count: number
}

/** A row of `sync_outbox`. */
export type OutboxRow = {
  id: number
  message_id: string
  entity_uuid: string
  entity_type: EntityTable
  operation: SyncOperation
  payload: string
  hlc_wall_time: number
  hlc_logical: number
  attempts: number
  last_attempt_at: string | null
  created_at: string
}
