// The data-access layer: every screen reaches the database through these functions.
export * from './types'
export {
  DATABASE_URL,
  ENTITY_TABLES,
  encryptedCustomerFields,
  getDatabase,
  resetDataLayer,
  nowIso,
  newUuid,
  localDate,
  encryptField,
  decryptField,
  encryptFields,
  decryptFields,
  decryptMany,
  DECRYPT_BATCH_LIMIT,
  ensureSyncOutbox,
  queueSyncChange,
  queueSyncChanges,
  outboxWritten,
  getEntityUuid,
  getRowJson,
  getItemRowJson,
  compareCodePoints,
  type OutboxChange,
} from './db'
export { createUser, getUser, listUsers, updateUserName, markOnboardingCompleted, isOnboardingCompleted, resetOnboarding } from './users'
export {
  createCustomer,
  getCustomer,
  listCustomers,
  updateCustomer,
  countCustomerDocuments,
  countCustomerAppointments,
  deleteCustomer,
  CUSTOMER_NAME_REQUIRED,
} from './customers'
export { clearCustomerCache } from './customerCache'
export { LIST_PAGE_SIZE, listInvoicePage, getInvoiceListRow, listQuotePage, getQuoteListRow, listProductPage } from './lists'
export { createProduct, listProducts, updateProduct, deleteProduct } from './products'
export { getCompanyInfo, saveCompanyInfo } from './company'
export {
  baseNumber,
  documentNumber,
  proposeNumber,
  nextInvoiceNumber,
  takeSharedNumberNotices,
  type SharedNumberNotice,
  createInvoice,
  getInvoice,
  getInvoiceWithItems,
  listInvoices,
  updateInvoice,
  lockInvoice,
  deleteInvoice,
  updateInvoiceStatus,
  getStoredInvoicePdf,
  PAYMENT_TERM_DAYS,
  LOCKED_INVOICE_UPDATE,
  INVOICE_ALREADY_LOCKED,
} from './invoices'
export {
  nextQuoteNumber,
  createQuote,
  getQuote,
  getQuoteWithItems,
  listQuotes,
  updateQuote,
  updateQuoteStatus,
  deleteQuote,
  convertQuoteToInvoice,
  type InvoiceTexts,
} from './quotes'
export { GLOBAL_SEARCH_LIMIT, searchCustomers, searchProducts, globalSearch, getDashboardStats, getMonthlyTrend } from './search'
export { foldText } from './fold'
