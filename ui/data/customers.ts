// Customers: five fields are stored as field ciphertext and answered decrypted.
import {
  asPassed,
  compareCodePoints,
  decryptFields,
  deleteOf,
  encryptedCustomerFields,
  encryptFields,
  executedAt,
  newUuid,
  nowIso,
  orNull,
  rowsAt,
  select,
  upsertOf,
  write,
} from './db'
import type { Customer, CustomerDocumentCounts, CustomerInput, CustomerUpdate } from './types'

function decryptCustomer(row: Customer): Promise<Customer> {
  return decryptFields(row, encryptedCustomerFields)
}

export async function createCustomer(customer: CustomerInput): Promise<number> {
  const now = nowIso()
  const uuid = newUuid()
  const c = await encryptFields(customer, encryptedCustomerFields)
  return write(
    [
      {
        query:
          'INSERT INTO customers (uuid, name, email, phone, company_name, vat_number, address, postal_code, city, country, created_by, created_at, updated_at)\n' +
          '    VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
        values: [
          uuid,
          asPassed(c.name),
          orNull(c.email),
          orNull(c.phone),
          orNull(c.company_name),
          orNull(c.vat_number),
          orNull(c.address),
          orNull(c.postal_code),
          orNull(c.city),
          orNull(c.country),
          c.created_by,
          now,
          now,
        ],
      },
      { query: 'SELECT * FROM customers WHERE uuid = ?', values: [uuid] },
    ],
    (r) => ({ changes: upsertOf('customers', rowsAt(r, 1)[0]), answer: executedAt(r, 0).lastInsertId }),
  )
}

export async function getCustomer(id: number): Promise<Customer | null> {
  const rows = await select<Customer>('SELECT * FROM customers WHERE id = ?', [id])
  return rows.length ? decryptCustomer(rows[0]) : null
}

/** The user's customers, decrypted, in code-point order of the plain names (the stored
 *  order is that of the ciphertext and means nothing). */
export async function listCustomers(userId: number): Promise<Customer[]> {
  const rows = await select<Customer>('SELECT * FROM customers WHERE created_by = ? ORDER BY name', [userId])
  const out: Customer[] = []
  for (const row of rows) out.push(await decryptCustomer(row))
  return out.sort((a, b) => compareCodePoints(String(a.name ?? ''), String(b.name ?? '')))
}

export async function updateCustomer(customer: CustomerUpdate): Promise<void> {
  const c = await encryptFields(customer, encryptedCustomerFields)
  return write(
    [
      {
        query: [
          'UPDATE customers SET',
          '    name = COALESCE(?, name),',
          '    email = COALESCE(?, email),',
          '    phone = COALESCE(?, phone),',
          '    company_name = COALESCE(?, company_name),',
          '    vat_number = COALESCE(?, vat_number),',
          '    address = COALESCE(?, address),',
          '    postal_code = COALESCE(?, postal_code),',
          '    city = COALESCE(?, city),',
          '    country = COALESCE(?, country),',
          '    updated_at = ?',
          '    WHERE id = ?',
        ].join('\n'),
        values: [
          asPassed(c.name),
          asPassed(c.email),
          asPassed(c.phone),
          asPassed(c.company_name),
          asPassed(c.vat_number),
          asPassed(c.address),
          asPassed(c.postal_code),
          asPassed(c.city),
          asPassed(c.country),
          nowIso(),
          c.id,
        ],
      },
      { query: 'SELECT * FROM customers WHERE id = ?', values: [c.id] },
    ],
    (r) => ({ changes: upsertOf('customers', rowsAt(r, 1)[0]), answer: undefined }),
  )
}

export async function countCustomerDocuments(customerId: number): Promise<CustomerDocumentCounts> {
  const invoices = await select<{ count: number }>('SELECT COUNT(*) as count FROM invoices WHERE customer_id = ? AND is_deleted = 0', [customerId])
  const quotes = await select<{ count: number }>('SELECT COUNT(*) as count FROM quotes WHERE customer_id = ? AND is_deleted = 0', [customerId])
  return { invoices: invoices[0]?.count ?? 0, quotes: quotes[0]?.count ?? 0 }
}

/** Refused by the database while an invoice, quote or appointment refers to the customer. */
export function deleteCustomer(id: number): Promise<void> {
  return write(
    [
      { query: 'SELECT id, uuid FROM customers WHERE id = ?', values: [id] },
      { query: 'DELETE FROM customers WHERE id = ?', values: [id] },
    ],
    (r) => ({ changes: deleteOf('customers', rowsAt(r, 0)[0]), answer: undefined }),
  )
}
