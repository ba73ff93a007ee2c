import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Customer } from '@/data'
import * as data from '@/data'
import { notificationBus, type NotificationMessage } from '@/components/useNotification'
import CustomersView from './CustomersView.vue'
import { click, dialogWith, flushPromises, mountScreen, setNarrow, type } from '@/test/mountScreen'

vi.mock('@/data', () => ({
  listCustomers: vi.fn(),
  createCustomer: vi.fn(),
  updateCustomer: vi.fn(),
  countCustomerDocuments: vi.fn(),
  countCustomerAppointments: vi.fn(),
  deleteCustomer: vi.fn(),
}))
const db = vi.mocked(data)

function customer(id: number, name: string, extra: Partial<Customer> = {}): Customer {
  return {
    id,
    name,
    email: null,
    phone: null,
    company_name: null,
    vat_number: null,
    address: null,
    postal_code: null,
    city: null,
    country: null,
    created_by: 1,
    created_at: null,
    updated_at: null,
    uuid: `u${id}`,
    is_deleted: 0,
    ...extra,
  }
}

const ANNA = customer(1, 'Anna', { email: 'anna@example.org', phone: '0301234', city: 'Berlin' })
const BEN = customer(2, 'Ben')

let notes: NotificationMessage[]
const onNote = (m: NotificationMessage) => notes.push(m)

beforeEach(() => {
  vi.clearAllMocks()
  notes = []
  notificationBus.on('notify', onNote)
  db.listCustomers.mockResolvedValue([ANNA, BEN])
  db.countCustomerDocuments.mockResolvedValue({ invoices: 0, quotes: 0 })
  db.countCustomerAppointments.mockResolvedValue(0)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  notificationBus.off('notify', onNote)
  vi.useRealTimers()
  vi.restoreAllMocks()
  setNarrow(false)
  localStorage.clear()
  document.body.innerHTML = ''
})

const open = (at = '/customers', locale = 'en') => mountScreen(CustomersView, { at, locale })
// The rows read so far; only those near the visible part are drawn.
const loaded = () => Number(document.querySelector('[data-rows]')?.getAttribute('data-rows'))
const rowOf = (id: number) => document.querySelector(`tr[data-row="data"]:has([data-customer-id="${id}"])`)
const action = (id: number, name: string) => document.querySelector(`[data-customer-id="${id}"] [data-action="${name}"]`)
const field = (name: string) => dialogWith('[data-customer-form]')?.querySelector<HTMLInputElement>(`input[name="customer-${name}"]`)
const confirm = (marker: string) => click(dialogWith(marker)?.querySelector('[data-dialog-confirm]'))
const cancel = (marker: string) => click(dialogWith(marker)?.querySelector('[data-dialog-cancel]'))

describe('the list', () => {
  it('shows the stored user\'s customers, or those of user 1 without a stored user', async () => {
    await open()
    expect(db.listCustomers).toHaveBeenCalledWith(1)
    expect(document.querySelectorAll('tr[data-row="data"]')).toHaveLength(2)
    expect(rowOf(1)?.textContent).toContain('anna@example.org')

    document.body.innerHTML = ''
    localStorage.setItem('user', JSON.stringify({ id: 7, name: 'Zoe' }))
    await open()
    expect(db.listCustomers).toHaveBeenLastCalledWith(7)
  })

  it('shows cards on a narrow window, with only the details that exist', async () => {
    setNarrow(true)
    await open()
    const cards = document.querySelectorAll('[data-customer-card]')
    expect(cards).toHaveLength(2)
    expect(cards[0].textContent).toContain('Berlin')
    expect(cards[1].querySelectorAll('p')).toHaveLength(1)
    await click(cards[1].querySelector('[data-action="delete"]'))
    expect(dialogWith('[data-customer-form]')).toBeNull()
    expect(dialogWith('[data-delete-confirm]')).not.toBeNull()
  })

  it('says so when there are no customers', async () => {
    db.listCustomers.mockResolvedValue([])
    await open()
    expect(document.querySelector('tr[data-row="empty"]')?.textContent).toContain('No customers yet')
  })

  it('marks an unreadable customer and lists the others', async () => {
    const lost = { ...customer(3, null as unknown as string), email: 'lost@example.org', unreadable: true as const }
    const half = { ...customer(4, 'Half'), unreadable: true as const }
    db.listCustomers.mockResolvedValue([ANNA, BEN, half, lost])
    await open('/customers', 'de')
    expect(document.querySelectorAll('tr[data-row="data"]')).toHaveLength(4)
    expect(rowOf(1)?.querySelector('[data-unreadable-badge]')).toBeNull()
    expect(rowOf(4)?.textContent).toContain('Half')
    expect(rowOf(4)?.querySelector('[data-unreadable-badge]')?.textContent).toBe('Nicht lesbarer Kunde')
    expect(rowOf(3)?.textContent).toContain('lost@example.org')
    expect(rowOf(3)?.querySelector('[data-unreadable-badge]')).not.toBeNull()

    setNarrow(true)
    document.body.innerHTML = ''
    await open()
    expect(document.querySelector('[data-customer-card][data-customer-id="3"]')?.getAttribute('data-unreadable')).toBe('true')
    expect(document.querySelector('[data-customer-card][data-customer-id="3"] [data-unreadable-badge]')?.textContent).toBe('Unreadable customer')
  })

  it('shows a page of rows first and the next ones on request', async () => {
    const many = Array.from({ length: 120 }, (_, i) => customer(i + 1, `Kunde ${String(i + 1).padStart(3, '0')}`))
    db.listCustomers.mockResolvedValue(many)
    await open()
    expect(loaded()).toBe(50)
    await click(document.querySelector('[data-show-more]'))
    expect(loaded()).toBe(100)
    await click(document.querySelector('[data-show-more]'))
    expect(loaded()).toBe(120)
    expect(document.querySelector('[data-load-more]')).toBeNull()
    expect(db.listCustomers).toHaveBeenCalledTimes(1)
  })
})

describe('highlight from the search box', () => {
  it('marks the customer and clears the address after 2.5 s, keeping the mark', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const { location } = await open('/customers?highlight=2')
    expect(rowOf(2)?.getAttribute('data-highlighted')).toBe('true')
    expect(rowOf(1)?.hasAttribute('data-highlighted')).toBe(false)
    vi.advanceTimersByTime(2499)
    await flushPromises()
    expect(location()).toBe('/customers?highlight=2')
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(location()).toBe('/customers')
    expect(rowOf(2)?.getAttribute('data-highlighted')).toBe('true')
  })

  it('shows a customer far down the list together with the rows before it', async () => {
    db.listCustomers.mockResolvedValue(Array.from({ length: 200 }, (_, i) => customer(i + 1, `K${String(i + 1).padStart(3, '0')}`)))
    await open('/customers?highlight=130')
    expect(loaded()).toBe(130)
    // Drawn although it is far below the rows in view, so that the table can scroll to it.
    expect(rowOf(130)?.getAttribute('data-highlighted')).toBe('true')
    expect(document.querySelectorAll('tr[data-row="data"]').length).toBeLessThan(130)
  })

  it.each(['abc', '99', ''])('marks nothing for highlight=%j', async (value) => {
    await open(`/customers?highlight=${value}`)
    expect(document.querySelectorAll('[data-highlighted]')).toHaveLength(0)
  })

  it('outlines the card on a narrow window and follows a later search', async () => {
    setNarrow(true)
    const { router } = await open('/customers?highlight=1')
    expect(document.querySelector('[data-customer-id="1"][data-customer-card]')?.className).toContain('outline-primary')
    await router.push('/customers?highlight=2')
    await flushPromises()
    expect(document.querySelector('[data-customer-id="2"][data-customer-card]')?.className).toContain('outline-primary')
    expect(document.querySelector('[data-customer-id="1"][data-customer-card]')?.className).not.toContain('outline-primary')
  })

  it('does not replace the address after the user has left the screen', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const { router, location } = await open('/customers?highlight=2')
    await router.push('/products')
    await flushPromises()
    vi.advanceTimersByTime(3000)
    await flushPromises()
    expect(location()).toBe('/products')
  })
})

describe('adding and editing', () => {
  it('creates a customer with the nine fields for the stored user and reloads', async () => {
    localStorage.setItem('user', JSON.stringify({ id: 4, name: 'Zoe' }))
    db.createCustomer.mockResolvedValue(3)
    await open()
    await click(document.querySelector('[data-add-customer]'))
    expect(dialogWith('[data-customer-form]')?.textContent).toContain('Add Customer')
    await type(field('name'), 'Carla')
    await type(field('city'), 'Bonn')
    await confirm('[data-customer-form]')
    expect(db.createCustomer).toHaveBeenCalledWith({
      name: 'Carla',
      email: '',
      phone: '',
      company_name: '',
      vat_number: '',
      address: '',
      postal_code: '',
      city: 'Bonn',
      country: '',
      created_by: 4,
    })
    expect(db.listCustomers).toHaveBeenCalledTimes(2)
    expect(dialogWith('[data-customer-form]')).toBeNull()
  })

  it('sends a cleared field as empty text and an untouched unset field as null', async () => {
    await open()
    await click(action(1, 'edit'))
    expect(dialogWith('[data-customer-form]')?.textContent).toContain('Edit Customer')
    expect(field('phone')?.value).toBe('0301234')
    await type(field('phone'), '')
    await confirm('[data-customer-form]')
    expect(db.updateCustomer).toHaveBeenLastCalledWith(expect.objectContaining({ id: 1, phone: '', email: 'anna@example.org', country: null }))

    await click(action(2, 'edit'))
    expect(field('phone')?.value).toBe('')
    await confirm('[data-customer-form]')
    expect(db.updateCustomer).toHaveBeenLastCalledWith(expect.objectContaining({ id: 2, name: 'Ben', phone: null }))
  })

  it.each([
    ['a rejected core call', 'Vault is locked', 'Failed to save customer: Vault is locked'],
    ['an error of the interface', new Error('Customer name is too long'), 'Failed to save customer: Customer name is too long'],
  ])('after %s it tells the user and brings the dialog back with the typed input', async (_, failure, message) => {
    db.createCustomer.mockRejectedValue(failure)
    await open()
    await click(document.querySelector('[data-add-customer]'))
    await type(field('name'), 'Carla')
    await type(field('email'), 'carla@example.org')
    await confirm('[data-customer-form]')
    expect(notes).toEqual([{ type: 'error', message }])
    expect(console.error).toHaveBeenCalledWith('Failed to save customer:', failure)
    expect(field('name')?.value).toBe('Carla')
    expect(field('email')?.value).toBe('carla@example.org')
    expect(db.listCustomers).toHaveBeenCalledTimes(1)
  })

  it.each(['', '   '])('refuses to save without a name (%j): the dialog stays with the field marked', async (name) => {
    await open()
    await click(document.querySelector('[data-add-customer]'))
    await type(field('name'), name)
    await type(field('email'), 'nameless@example.org')
    await confirm('[data-customer-form]')
    expect(db.createCustomer).not.toHaveBeenCalled()
    const panel = dialogWith('[data-customer-form]')
    expect(panel).not.toBeNull()
    expect(field('email')?.value).toBe('nameless@example.org')
    expect(panel?.querySelector('[data-valid="false"] input[name="customer-name"]')).not.toBeNull()
    expect(panel?.textContent).toContain('Please enter a name')

    await click(action(2, 'edit'))
    await type(field('name'), '')
    await confirm('[data-customer-form]')
    expect(db.updateCustomer).not.toHaveBeenCalled()
    await type(field('name'), 'Ben Neu')
    await confirm('[data-customer-form]')
    expect(db.updateCustomer).toHaveBeenCalledWith(expect.objectContaining({ id: 2, name: 'Ben Neu' }))
    expect(dialogWith('[data-customer-form]')).toBeNull()
  })

  it('changes nothing when the dialog is cancelled', async () => {
    await open()
    await click(action(1, 'edit'))
    await type(field('name'), 'Changed')
    await cancel('[data-customer-form]')
    expect(db.updateCustomer).not.toHaveBeenCalled()
    expect(db.createCustomer).not.toHaveBeenCalled()
    expect(dialogWith('[data-customer-form]')).toBeNull()
  })
})

describe('deleting', () => {
  it.each([
    ['en', { invoices: 2, quotes: 1 }, 'Cannot delete customer. They have 2 invoices and 1 quote.'],
    ['en', { invoices: 1, quotes: 0 }, 'Cannot delete customer. They have 1 invoice.'],
    ['en', { invoices: 0, quotes: 3 }, 'Cannot delete customer. They have 3 quotes.'],
    ['de', { invoices: 1, quotes: 2 }, 'Kunde kann nicht gelöscht werden. Es gibt 1 Rechnung und 2 Angebote.'],
    ['de', { invoices: 2, quotes: 1 }, 'Kunde kann nicht gelöscht werden. Es gibt 2 Rechnungen und 1 Angebot.'],
  ])('in %s refuses a customer with %j', async (locale, counts, message) => {
    db.countCustomerDocuments.mockResolvedValue(counts)
    await open('/customers', locale)
    await click(action(1, 'delete'))
    await confirm('[data-delete-confirm]')
    expect(db.countCustomerDocuments).toHaveBeenCalledWith(1)
    expect(db.deleteCustomer).not.toHaveBeenCalled()
    expect(notes).toEqual([{ type: 'error', message }])
    expect(rowOf(1)).not.toBeNull()
  })

  it('deletes a customer without documents after the confirmation and drops the row', async () => {
    await open()
    await click(action(2, 'delete'))
    expect(dialogWith('[data-delete-confirm]')?.textContent).toContain('Are you sure you want to delete this customer?')
    db.listCustomers.mockResolvedValue([ANNA])
    await confirm('[data-delete-confirm]')
    expect(db.deleteCustomer).toHaveBeenCalledWith(2)
    expect(rowOf(2)).toBeNull()
    expect(dialogWith('[data-delete-confirm]')).toBeNull()
  })

  it('keeps the customer when the confirmation is cancelled', async () => {
    await open()
    await click(action(2, 'delete'))
    await cancel('[data-delete-confirm]')
    expect(db.countCustomerDocuments).not.toHaveBeenCalled()
    expect(db.deleteCustomer).not.toHaveBeenCalled()
  })

  it.each([
    ['en', 2, 'FOREIGN KEY constraint failed', 'Cannot delete customer. Appointments still refer to them.'],
    ['de', 1, 'FOREIGN KEY constraint failed', 'Kunde kann nicht gelöscht werden. Es gibt noch Termine für diesen Kunden.'],
    ['en', 0, 'database is locked', 'Failed to delete customer: database is locked'],
  ])('in %s a refused delete with %i appointments tells the user why and keeps the customer', async (locale, appointments, failure, message) => {
    db.countCustomerAppointments.mockResolvedValue(appointments)
    db.deleteCustomer.mockRejectedValue(failure)
    await open('/customers', locale)
    await click(action(2, 'delete'))
    await confirm('[data-delete-confirm]')
    expect(console.error).toHaveBeenCalledWith('Failed to delete customer:', failure)
    expect(notes).toEqual([{ type: 'error', message }])
    expect(rowOf(2)).not.toBeNull()
  })
})
