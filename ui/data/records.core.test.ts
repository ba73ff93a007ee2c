// Users, customers, products and company details on the real SQLite and the real cipher.
import { describe, expect, it } from 'vitest'
import { BridgeError, invoke } from '@/bridge/bridge'
import * as data from '@/data'
import { exec, outbox, row, rows, snapshot, useCore } from './fixture.core'

const core = useCore()
const PROTECTED = ['name', 'address', 'postal_code', 'city', 'country'] as const

describe('users', () => {
  it('create, read, list by name, rename and the onboarding flag', async () => {
    const zed = await data.createUser('Zed')
    const amy = await data.createUser('Amy')
    expect(await data.getUser(amy)).toMatchObject({ id: amy, name: 'Amy', onboarding_completed: 0, is_deleted: 0 })
    expect(await data.getUser(999999)).toBeNull()
    const names = (await data.listUsers()).map((u) => u.name)
    expect(names.indexOf('Amy')).toBeLessThan(names.indexOf('Zed'))
    await data.updateUserName(zed, 'Zoe')
    expect((await data.getUser(zed))!.name).toBe('Zoe')
    expect(await data.isOnboardingCompleted(zed)).toBe(false)
    await data.markOnboardingCompleted(zed)
    expect(await data.isOnboardingCompleted(zed)).toBe(true)
    await data.resetOnboarding(zed)
    expect(await data.isOnboardingCompleted(zed)).toBe(false)
    expect(await data.isOnboardingCompleted(999999)).toBe(false)
  })

  it('one timestamp per write, in UTC with milliseconds', async () => {
    const id = await data.createUser('Stamp')
    const u = await row('users', id)
    expect(u.created_at).toBe(u.updated_at)
    expect(u.created_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/)
  })
})

describe('customers and their protected fields', () => {
  it('stores the five protected fields as ciphertext and answers them in plain text', async () => {
    const user = await data.createUser('Owner')
    const plain = { name: 'Ada Lovelace', email: 'ada@example.com', phone: '+44 20', company_name: 'Engines Ltd', vat_number: 'GB1', address: '12 St James Sq', postal_code: 'SW1Y', city: 'London', country: 'UK' }
    const id = await data.createCustomer({ ...plain, created_by: user })
    const stored = await row('customers', id)
    for (const f of PROTECTED) {
      expect(stored[f]).not.toBe(plain[f])
      expect(stored[f]).toMatch(/^[A-Za-z0-9+/]+=*$/)
    }
    expect(stored).toMatchObject({ email: plain.email, phone: plain.phone, company_name: plain.company_name, vat_number: plain.vat_number })
    expect(await data.getCustomer(id)).toMatchObject({ ...plain, created_by: user })
    expect(await data.getCustomer(999999)).toBeNull()
  })

  it('a name alone leaves the other eight fields NULL; a numeric postal code is encrypted, not kept in the clear', async () => {
    const user = await data.createUser('Owner')
    const id = await data.createCustomer({ name: 'Solo', created_by: user })
    const stored = await row('customers', id)
    expect([stored.email, stored.phone, stored.company_name, stored.vat_number, stored.address, stored.postal_code, stored.city, stored.country]).toEqual(Array(8).fill(null))
    expect(await data.getCustomer(id)).toMatchObject({ name: 'Solo', address: null, city: null })

    const numeric = await data.createCustomer({ name: 'Num', postal_code: 10115 as unknown as string, created_by: user })
    expect((await row('customers', numeric)).postal_code).not.toMatch(/10115/)
    expect((await data.getCustomer(numeric))!.postal_code).toBe('10115')
  })

  it('update: absent keeps, empty text clears and stays unencrypted, a new value is encrypted', async () => {
    const user = await data.createUser('Owner')
    const id = await data.createCustomer({ name: 'Ada', email: 'ada@example.com', city: 'London', created_by: user })
    await data.updateCustomer({ id, email: '', city: 'Paris' })
    const stored = await row('customers', id)
    expect(stored.email).toBe('')
    expect(stored.city).not.toBe('Paris')
    expect(await data.getCustomer(id)).toMatchObject({ name: 'Ada', email: '', city: 'Paris', created_by: user })
    await data.updateCustomer({ id, city: '' })
    expect((await row('customers', id)).city).toBe('')
  })

  it('lists one owner’s customers by plain name in code-point order', async () => {
    const user = await data.createUser('Owner')
    const other = await data.createUser('Other')
    for (const name of ['Zeta', 'alpha', 'Alpha', 'Émile', 'Bob']) await data.createCustomer({ name, created_by: user })
    await data.createCustomer({ name: 'Aaron', created_by: other })
    expect((await data.listCustomers(user)).map((c) => c.name)).toEqual(['Alpha', 'Bob', 'Zeta', 'alpha', 'Émile'])
  })

  it('a locked vault refuses protected writes and reads, leaving rows and outbox as they were', async () => {
    const user = await data.createUser('Owner')
    const id = await data.createCustomer({ name: 'Kept', city: 'Bonn', created_by: user })
    const before = await snapshot()
    // As the interface locks: through the command, which also empties the decrypted cache.
    await invoke('lock_vault')
    try {
      await expect(data.createCustomer({ name: 'New', created_by: user })).rejects.toEqual(new BridgeError('Vault is locked'))
      await expect(data.updateCustomer({ id, city: 'Köln' })).rejects.toEqual(new BridgeError('Vault is locked'))
      await expect(data.listCustomers(user)).rejects.toEqual(new BridgeError('Vault is locked'))
      await expect(data.getCustomer(id)).rejects.toEqual(new BridgeError('Vault is locked'))
      expect(await snapshot()).toEqual(before)
    } finally {
      await invoke('derive_and_set_encryption_key', { password: 'x' })
    }
    expect((await data.getCustomer(id))!.city).toBe('Bonn')
  })

  it('counts documents and refuses to delete a customer still referred to', async () => {
    const user = await data.createUser('Owner')
    const id = await data.createCustomer({ name: 'Busy', created_by: user })
    const free = await data.createCustomer({ name: 'Free', created_by: user })
    await data.createInvoice({ invoice_number: `INV-C-${data.newUuid()}`, user_id: user, customer_id: id, customer_name: 'Busy', invoice_date: '2025-01-01', total_amount: 1, status: 'draft' })
    await data.createQuote({ quote_number: `A-C-${data.newUuid()}`, user_id: user, customer_id: id, customer_name: 'Busy', quote_date: '2025-01-01', total_amount: 1, status: 'draft' })
    await data.createQuote({ quote_number: `A-C-${data.newUuid()}`, user_id: user, customer_id: id, customer_name: 'Busy', quote_date: '2025-01-02', total_amount: 1, status: 'draft' })
    expect(await data.countCustomerDocuments(id)).toEqual({ invoices: 1, quotes: 2 })
    expect(await data.countCustomerDocuments(free)).toEqual({ invoices: 0, quotes: 0 })
    await expect(data.deleteCustomer(id)).rejects.toThrow(/FOREIGN KEY constraint failed/)
    expect(await row('customers', id)).toBeDefined()
    await data.deleteCustomer(free)
    expect(await row('customers', free)).toBeUndefined()
  })
})

describe('products', () => {
  it('defaults, update by COALESCE and delete', async () => {
    const user = await data.createUser('Owner')
    const id = await data.createProduct({ user_id: user, name: 'Hosting', description: '', unit_price: 9.99 })
    expect(await row('products', id)).toMatchObject({ unit: 'piece', tax_rate: 0, description: null, unit_price: 9.99 })
    await data.updateProduct({ id, tax_rate: 19, description: 'Monthly' })
    expect(await row('products', id)).toMatchObject({ name: 'Hosting', unit_price: 9.99, tax_rate: 19, description: 'Monthly' })
    await data.createProduct({ user_id: user, name: 'Audit', unit_price: 1, unit: 'flat_rate' })
    expect((await data.listProducts(user)).map((p) => p.name)).toEqual(['Audit', 'Hosting'])
    await data.deleteProduct(id)
    expect((await data.listProducts(user)).map((p) => p.name)).toEqual(['Audit'])
    await expect(data.createProduct({ user_id: user, name: undefined as unknown as string, unit_price: 1 })).rejects.toThrow(/NOT NULL constraint failed: products\.name/)
  })
})

describe('company details', () => {
  it('insert then update the one row; empty values clear, 0 % and absent currency have their stored forms', async () => {
    const user = await data.createUser('Owner')
    expect(await data.getCompanyInfo(user)).toBeNull()
    await data.saveCompanyInfo({ user_id: user, company_name: 'Velmora', logo: 'data:image/png;base64,AAAA', tax_percentage: 19, default_currency: 'CHF', default_invoice_header: 'Dear {customer_name}' })
    const first = (await data.getCompanyInfo(user))!
    expect(first).toMatchObject({ company_name: 'Velmora', tax_percentage: 19, default_currency: 'CHF', default_invoice_header: 'Dear {customer_name}' })
    await data.saveCompanyInfo({ user_id: user, company_name: 'Velmora AG', tax_percentage: 0, contact_person: '' })
    const second = (await data.getCompanyInfo(user))!
    expect(second).toMatchObject({ id: first.id, uuid: first.uuid, company_name: 'Velmora AG', tax_percentage: null, default_currency: 'EUR', logo: null, contact_person: null, default_invoice_header: null, created_at: first.created_at })
    expect(await rows('SELECT id FROM company_info WHERE user_id = ?', [user])).toHaveLength(1)
  })

  it('two saves that overlap for a new user leave one row', async () => {
    const user = await data.createUser('Owner')
    await Promise.all([data.saveCompanyInfo({ user_id: user, company_name: 'A' }), data.saveCompanyInfo({ user_id: user, company_name: 'B' })])
    expect(await rows('SELECT id FROM company_info WHERE user_id = ?', [user])).toHaveLength(1)
    expect((await outbox()).filter((o) => o.entity_type === 'company_info')).toHaveLength(2)
  })
})
