// Customers: five fields are stored as field ciphertext and answered decrypted, through the
// cache of decrypted customers.
import {
  asPassed,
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
import { cachedCustomers, decryptCustomerRows, forgetCustomer, rememberPlain, storeCustomer } from './customerCache'
import { usingProtectedFields } from './protectedFields'
import type { Customer, CustomerDocumentCounts, CustomerInput, CustomerUpdate } from './types'

export const CUSTOMER_NAME_REQUIRED = 'Customer name is required'

/** Encrypts the protected fields and keeps each pair, so the row reads back without a call. */
async function encryptCustomer<T extends object>(customer: T): Promise<T> {
  const encrypted = await encryptFields(customer, encryptedCustomerFields)
  for (const field of encryptedCustomerFields) {
    const v = (customer as Record<string, unknown>)[field]
    if (v !== undefined && v !== null && v !== '') rememberPlain((encrypted as Record<string, unknown>)[field], String(v))
  }
  return encrypted
}

function blank(name: unknown): boolean {
  return typeof name !== 'string' || name.trim() === ''
}

/** The stored row of a write, into the cache; the write itself has succeeded either way. */
async function cacheWritten(row: Customer | undefined): Promise<void> {
  if (!row) return
  try {
    await storeCustomer(row)
  } catch (e) {
    console.error('[DB] Failed to cache customer:', e)
  }
}

/** A customer needs a name: one without would be a blank row nobody can find. */
export async function createCustomer(customer: CustomerInput): Promise<number> {
  if (blank(customer.name)) throw CUSTOMER_NAME_REQUIRED
  return usingProtectedFields(() => insertCustomer(customer))
}

async function insertCustomer(customer: CustomerInput): Promise<number> {
  const now = nowIso()
  const uuid = newUuid()
  const c = await encryptCustomer(customer)
  let written: Customer | undefined
  const id = await write(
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
    (r) => {
      written = rowsAt(r, 1)[0] as Customer | undefined
      return { changes: upsertOf('customers', written), answer: executedAt(r, 0).lastInsertId }
    },
  )
  await cacheWritten(written)
  return id
}

/** The customer decrypted, or null; fails with the cipher's text when a field cannot be read. */
export function getCustomer(id: number): Promise<Customer | null> {
  return usingProtectedFields(() => readCustomer(id))
}

async function readCustomer(id: number): Promise<Customer | null> {
  const rows = await select<Customer>('SELECT * FROM customers WHERE id = ?', [id])
  if (!rows.length) return null
  const [read] = await decryptCustomerRows(rows)
  if (read.error !== null) throw read.error
  return read.customer
}

/** The user's customers, decrypted, in code-point order of the plain names (the stored
 *  order is that of the ciphertext and means nothing). A customer whose fields cannot be
 *  decrypted is listed too, marked `unreadable`, after the others. */
export function listCustomers(userId: number): Promise<Customer[]> {
  return usingProtectedFields(() => cachedCustomers(userId))
}

export async function updateCustomer(customer: CustomerUpdate): Promise<void> {
  // Absent or null keeps the stored name; only an emptied one is refused.
  if (customer.name !== undefined && customer.name !== null && blank(customer.name)) throw CUSTOMER_NAME_REQUIRED
  return usingProtectedFields(() => writeCustomer(customer))
}

async function writeCustomer(customer: CustomerUpdate): Promise<void> {
  const c = await encryptCustomer(customer)
  let written: Customer | undefined
  await write(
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
    (r) => {
      written = rowsAt(r, 1)[0] as Customer | undefined
      return { changes: upsertOf('customers', written), answer: undefined }
    },
  )
  await cacheWritten(written)
}

export async function countCustomerDocuments(customerId: number): Promise<CustomerDocumentCounts> {
  const invoices = await select<{ count: number }>('SELECT COUNT(*) as count FROM invoices WHERE customer_id = ? AND is_deleted = 0', [customerId])
  const quotes = await select<{ count: number }>('SELECT COUNT(*) as count FROM quotes WHERE customer_id = ? AND is_deleted = 0', [customerId])
  return { invoices: invoices[0]?.count ?? 0, quotes: quotes[0]?.count ?? 0 }
}

/** Refused by the database while an invoice, quote or appointment refers to the customer. */
export async function deleteCustomer(id: number): Promise<void> {
  await write(
    [
      { query: 'SELECT id, uuid FROM customers WHERE id = ?', values: [id] },
      { query: 'DELETE FROM customers WHERE id = ?', values: [id] },
    ],
    (r) => ({ changes: deleteOf('customers', rowsAt(r, 0)[0]), answer: undefined }),
  )
  forgetCustomer(id)
}

/** How many appointments still refer to the customer (they block its deletion). */
export async function countCustomerAppointments(customerId: number): Promise<number> {
  const rows = await select<{ count: number }>('SELECT COUNT(*) as count FROM appointments WHERE customer_id = ?', [customerId])
  return rows[0]?.count ?? 0
}
