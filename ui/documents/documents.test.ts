// @vitest-environment node
import { describe, expect, test } from 'vitest'
import { computeTotals, lineGross, lineNet, orderTaxRates, roundMoney, toNumber } from './totals'
import { invoicePlaceholderValues, quotePlaceholderValues, substitutePlaceholders } from './placeholders'
import { applyProductToItem, editorItemFromStored, itemRecord, newEditorItem, renumber } from './items'

const line = (quantity: number, unitPrice: number, taxRate: number, discount = 0) => ({ quantity, unitPrice, taxRate, discount })

describe('rounding and totals', () => {
  test.each([
    [1.005, 1.01],
    [2.675, 2.68],
    [-1.005, -1.01],
    [0.125, 0.13],
    [0.1 + 0.2, 0.3],
    [2.185, 2.19],
    [1.004999, 1],
    [0.004, 0],
    [Number.NaN, 0],
  ])('roundMoney(%s) = %s', (value, rounded) => {
    expect(roundMoney(value)).toBe(rounded)
  })

  test.each([
    {
      name: '10.00 at 7 % and 11.50 at 19 %',
      lines: [line(1, 10, 7), line(1, 11.5, 19)],
      net: 21.5,
      taxes: [[7, 0.7], [19, 2.19]],
      gross: 24.39,
    },
    {
      name: 'the editor example',
      lines: [line(2, 100, 19, 10), line(1, 50, 7)],
      net: 230,
      taxes: [[7, 3.5], [19, 34.2]],
      gross: 267.7,
    },
    {
      name: 'line nets round before they are summed',
      lines: [line(1, 0.333, 19), line(1, 0.333, 19), line(1, 0.333, 19)],
      net: 0.99,
      taxes: [[19, 0.19]],
      gross: 1.18,
    },
    {
      name: 'rate 0 adds to net and gross but forms no group',
      lines: [line(1, 100, 0), line(1, 100, 19)],
      net: 200,
      taxes: [[19, 19]],
      gross: 219,
    },
    {
      name: 'whole rates ascending first, then the others by first use',
      lines: [line(1, 100, 19), line(1, 100, 7.7), line(1, 100, 2.5), line(1, 100, 7)],
      net: 400,
      taxes: [[7, 7], [19, 19], [7.7, 7.7], [2.5, 2.5]],
      gross: 436.2,
    },
    {
      name: 'empty form fields count as 0',
      lines: [{ quantity: '' as unknown as number, unitPrice: 5, taxRate: 19, discount: 0 }],
      net: 0,
      taxes: [[19, 0]],
      gross: 0,
    },
  ])('$name', ({ lines, net, taxes, gross }) => {
    const totals = computeTotals(lines)
    expect(totals.netTotal).toBe(net)
    expect([...totals.taxAmounts]).toEqual(taxes)
    expect(totals.grossTotal).toBe(gross)
    // what is printed adds up
    const taxSum = [...totals.taxAmounts.values()].reduce((a, b) => a + b, 0)
    expect(roundMoney(totals.netTotal + taxSum)).toBe(totals.grossTotal)
  })

  test('line helpers', () => {
    expect(lineNet(line(2, 100, 19, 10))).toBe(180)
    expect(lineGross(line(1, 100, 19))).toBe(119)
    expect(orderTaxRates([19, 7.7, 7, 19])).toEqual([7, 19, 7.7])
    expect(toNumber('1.5')).toBe(1.5)
    expect(toNumber('abc')).toBe(0)
  })
})

describe('placeholders', () => {
  const invoice = invoicePlaceholderValues({
    dueDate: '3/15/2024',
    deliveryDate: '',
    invoiceDate: '3/1/2024',
    invoiceNumber: 'INV-2024-0007',
    referenceNumber: 'PO-17',
    customerName: 'Anna {company_name}',
    customerCompany: null,
    contactPerson: '',
    userName: 'Jana Nováková',
    companyName: 'Dvořák s.r.o.',
    totalAmount: '€267.70',
    netAmount: '€230.00',
  })

  test.each([
    ['', ''],
    ['Due by {due_date}, delivered {delivery_date}.', 'Due by 3/15/2024, delivered .'],
    ['{invoice_number} / {invoice_number}', 'INV-2024-0007 / INV-2024-0007'],
    ['{contact_person}', 'Jana Nováková'],
    ['{company_name}: {total_amount} ({net_amount} net), ref {reference_number}', 'Dvořák s.r.o.: €267.70 (€230.00 net), ref PO-17'],
    ['{customer_company}|{invoice_date}', '|3/1/2024'],
    ['Valid until {valid_until} {unknown} {Due_Date}', 'Valid until {valid_until} {unknown} {Due_Date}'],
    // a value that holds braces is printed as typed, not substituted again
    ['Dear {customer_name}', 'Dear Anna {company_name}'],
    // a line whose placeholders all come out empty is left out; other lines stay, empty ones too
    ['Thanks.\nDelivered on {delivery_date}.\n\nBest regards,', 'Thanks.\n\nBest regards,'],
    ['{customer_company}\n{delivery_date} {valid_until}', ''],
    ['{customer_company} {invoice_number}', ' INV-2024-0007'],
  ])('%j', (text, expected) => {
    expect(substitutePlaceholders(text, invoice)).toBe(expected)
  })

  test('quote texts know the quote placeholders and leave the invoice ones', () => {
    const quote = quotePlaceholderValues({
      validUntil: '3/31/2024',
      quoteDate: '3/1/2024',
      quoteNumber: 'A-2024-0003',
      customerName: 'Anna',
      contactPerson: 'Petr',
      totalAmount: '€1.00',
      netAmount: '€1.00',
    })
    expect(substitutePlaceholders('{valid_until} {quote_number} {contact_person} {due_date}', quote)).toBe(
      '3/31/2024 A-2024-0003 Petr {due_date}',
    )
  })
})

describe('editor items', () => {
  test('new items, products, renumbering and stored rows', () => {
    expect(newEditorItem(2, null)).toMatchObject({ position: 3, quantity: 1, unit: 'hour', unitPrice: 0, taxRate: 0 })
    expect(newEditorItem(0, 19).taxRate).toBe(19)
    const item = newEditorItem(0, 19)
    applyProductToItem(item, { name: 'Workshop', description: 'Half day', unit_price: 12.5, unit: 'flat_rate', tax_rate: 7 })
    expect(item).toMatchObject({ description: 'Workshop', notes: 'Half day', notesExpanded: true, unitPrice: 12.5, unit: 'flat_rate', taxRate: 7, total: 12.5 })
    applyProductToItem(item, { name: 'Plain', unit_price: 1, unit: 'piece', tax_rate: 19 })
    expect(item.notes).toBe('Half day')
    const items = [newEditorItem(0), newEditorItem(1), newEditorItem(2)]
    items.splice(1, 1)
    renumber(items)
    expect(items.map((i) => i.position)).toEqual([1, 2])
    const loaded = editorItemFromStored({ position: 1, description: 'X', notes: null, quantity: 1.5, unit: null, unit_price: 10, tax_rate: null, discount: null, total: 15, appointment_id: 9 })
    expect(loaded).toMatchObject({ notes: '', notesExpanded: false, unit: 'piece', taxRate: 0, discount: 0, appointmentId: 9 })
    expect(itemRecord(loaded, true)).toMatchObject({ appointment_id: 9, unit_price: 10, tax_rate: 0, total: 15, notes: undefined })
  })
})
