// @vitest-environment node
import { afterAll, describe, expect, test } from 'vitest'
import { daysFromTodayText, formatDocumentDate, formatListDate, todayText, yesterdayText } from './dates'
import { planInvoiceDownload } from './locking'

describe('document dates in every time zone', () => {
  const original = process.env.TZ
  afterAll(() => {
    process.env.TZ = original
  })
  const zones = ['America/Los_Angeles', 'UTC', 'Asia/Tokyo', 'Pacific/Kiritimati', 'Pacific/Pago_Pago']

  test.each(zones)('%s', (zone) => {
    process.env.TZ = zone
    // the zone took effect: a naive UTC parse shows another day on one side of Greenwich
    const offset = new Date(2024, 2, 1).getTimezoneOffset()
    expect(offset === 0).toBe(zone === 'UTC')
    expect(formatDocumentDate('2024-03-01', 'en')).toBe('3/1/2024')
    expect(formatDocumentDate('2024-03-01', 'de')).toBe('1.3.2024')
    expect(formatDocumentDate('', 'en')).toBe('-')
    expect(formatListDate('2024-05-01', 'en')).toBe('May 1, 2024')
    expect(formatListDate('2024-05-01', 'de')).toBe('1. Mai 2024')
    expect(formatListDate(null, 'de')).toBe('-')
    // 00:30 local time on 2 May is still 2 May, wherever the machine stands
    const justAfterMidnight = new Date(2024, 4, 2, 0, 30)
    expect(todayText(justAfterMidnight)).toBe('2024-05-02')
    expect(yesterdayText(justAfterMidnight)).toBe('2024-05-01')
    expect(yesterdayText(new Date(2024, 2, 1, 0, 30))).toBe('2024-02-29')
    expect(daysFromTodayText(14, new Date(2024, 0, 31, 23, 50))).toBe('2024-02-14')
    expect(daysFromTodayText(30, new Date(2024, 0, 31, 0, 10))).toBe('2024-03-01')
  })
})

describe('download and lock', () => {
  test.each([
    { name: 'never saved', state: { invoiceId: null, locked: false, loadedStatus: 'draft', unsavedChanges: true }, plan: { lock: false, saveFirst: false } },
    { name: 'stored draft', state: { invoiceId: 4, locked: false, loadedStatus: 'draft', unsavedChanges: true }, plan: { lock: false, saveFirst: false } },
    { name: 'stored sent, saved', state: { invoiceId: 4, locked: false, loadedStatus: 'sent', unsavedChanges: false }, plan: { lock: true, saveFirst: false } },
    { name: 'stored sent, edited', state: { invoiceId: 4, locked: false, loadedStatus: 'sent', unsavedChanges: true }, plan: { lock: true, saveFirst: true } },
    { name: 'stored paid', state: { invoiceId: 4, locked: false, loadedStatus: 'paid', unsavedChanges: false }, plan: { lock: true, saveFirst: false } },
    { name: 'already locked', state: { invoiceId: 4, locked: true, loadedStatus: 'sent', unsavedChanges: false }, plan: { lock: false, saveFirst: false } },
  ])('$name', ({ state, plan }) => {
    expect(planInvoiceDownload(state)).toEqual(plan)
  })
})
