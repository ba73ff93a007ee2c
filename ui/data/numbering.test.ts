// Document numbers and dates follow the local calendar, so they are checked on both sides
// of UTC around midnight of New Year's Eve.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setTransport, type CallArgs } from '@/bridge/bridge'
import { recordingTransport } from '@/test/recordingTransport'
import { convertQuoteToInvoice, documentNumber, localDate, nextInvoiceNumber, nextQuoteNumber, proposeNumber, resetDataLayer } from '@/data'

const originalTz = process.env.TZ
beforeEach(() => {
  resetDataLayer()
  vi.spyOn(console, 'log').mockImplementation(() => {})
})
afterEach(() => {
  process.env.TZ = originalTz
  setTransport(null)
  vi.restoreAllMocks()
})

// One instant, 2024-12-31 23:30 UTC, seen from three places.
const instant = new Date('2024-12-31T23:30:00.000Z')
const zones = [
  { tz: 'UTC', day: '2024-12-31', due: '2025-01-14', year: 2024 },
  { tz: 'Europe/Berlin', day: '2025-01-01', due: '2025-01-15', year: 2025 },
  { tz: 'America/New_York', day: '2024-12-31', due: '2025-01-14', year: 2024 },
  { tz: 'Pacific/Kiritimati', day: '2025-01-01', due: '2025-01-15', year: 2025 },
]

describe('local calendar day and year', () => {
  it.each(zones)('$tz: day $day', ({ tz, day }) => {
    process.env.TZ = tz
    expect(localDate(instant)).toBe(day)
  })

  it.each([
    { tz: 'America/Los_Angeles', at: '2025-03-02T07:30:00.000Z', day: '2025-03-01' },
    { tz: 'Asia/Tokyo', at: '2025-03-01T15:30:00.000Z', day: '2025-03-02' },
  ])('$tz: near local midnight the stored day is the local one, not the UTC one', ({ tz, at, day }) => {
    process.env.TZ = tz
    expect(localDate(new Date(at))).toBe(day)
  })
})

describe('document numbers', () => {
  it.each([
    [0, 'INV-2025-0001'],
    [8, 'INV-2025-0009'],
    [9998, 'INV-2025-9999'],
    [9999, 'INV-2025-10000'],
    [123455, 'INV-2025-123456'],
  ])('count %i proposes %s', (count, number) => {
    expect(documentNumber('INV-', 2025, count)).toBe(number)
  })

  // Answers the numbers in use by the pattern asked for.
  function numbersCore(taken: Record<string, string[]> = {}) {
    return recordingTransport({
      'bridge:sql.load': 'sqlite:invoice.db',
      'bridge:sql.select': ({ values }: CallArgs) => (taken[(values as unknown[])[0] as string] ?? []).map((number) => ({ number })),
    })
  }

  it.each(zones)('$tz: reads the numbers of the local year ($year)', async ({ tz, year }) => {
    process.env.TZ = tz
    const fake = numbersCore({ 'INV-2024-%': ['INV-2024-0041'], 'A-2025-%': ['A-2025-0001', 'A-2025-0002'] })
    const inv = await nextInvoiceNumber(7, instant)
    const quote = await nextQuoteNumber(7, instant)
    expect(inv).toBe(year === 2024 ? 'INV-2024-0042' : 'INV-2025-0001')
    expect(quote).toBe(year === 2024 ? 'A-2024-0001' : 'A-2025-0003')
    expect(fake.calls.filter((c) => c.cmd === 'bridge:sql.select').map((c) => c.args.values)).toEqual([[`INV-${year}-%`], [`A-${year}-%`]])
  })

  // The numbers in use, of any user or device, and the proposal.
  it.each([
    { used: [], next: 'INV-2025-0001' },
    { used: ['INV-2025-0001', 'INV-2025-0002'], next: 'INV-2025-0003' },
    // A deleted number in the middle is not reused: numbers run on from the highest.
    { used: ['INV-2025-0001', 'INV-2025-0003'], next: 'INV-2025-0004' },
    // A suffixed duplicate counts as its base: no gap after a collision.
    { used: ['INV-2025-0001', 'INV-2025-0001-2d28', 'INV-2025-0002', 'INV-2025-0002-ab12'], next: 'INV-2025-0003' },
    { used: ['INV-2025-0080', 'INV-2025-0080-9f9f', 'INV-2025-0012'], next: 'INV-2025-0081' },
    // Other years, other prefixes and numbers typed in another form do not count.
    { used: ['INV-2024-0090', 'A-2025-0050', 'INV-2025-0003', 'INV-2025-x7', 'inv-2025-0040', 'INV-2025-0005b'], next: 'INV-2025-0004' },
    { used: ['INV-2025-9999'], next: 'INV-2025-10000' },
  ])('$used proposes $next', async ({ used, next }) => {
    expect(proposeNumber('INV-', 2025, used)).toBe(next)
    process.env.TZ = 'UTC'
    numbersCore({ 'INV-2025-%': used })
    await expect(nextInvoiceNumber(7, new Date('2025-06-01T12:00:00.000Z'))).resolves.toBe(next)
  })

  it('uses the clock when no date is given', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    try {
      process.env.TZ = 'Europe/Berlin'
      vi.setSystemTime(instant)
      numbersCore({})
      await expect(nextInvoiceNumber(1)).resolves.toBe('INV-2025-0001')
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('quote conversion dates the invoice with the local day', () => {
  it.each(zones)('$tz', async ({ tz, day, due, year }) => {
    process.env.TZ = tz
    const quote = { id: 3, uuid: 'q', user_id: 1, customer_id: 2, customer_name: 'Ada', status: 'accepted', total_amount: 10, currency: 'CHF' }
    const fake = recordingTransport({
      'bridge:sql.load': 'sqlite:invoice.db',
      'bridge:sql.select': ({ query }: CallArgs) => {
        if (String(query).startsWith('SELECT * FROM quotes')) return [quote]
        if (String(query).startsWith('SELECT * FROM quote_items')) return []
        return [{ count: 0 }]
      },
      'bridge:sql.batch': ({ statements }: CallArgs) =>
        (statements as { query: string }[]).map((s) => (s.query.startsWith('SELECT') ? [] : { rowsAffected: 1, lastInsertId: 11 })),
    })
    await expect(convertQuoteToInvoice(3, { header: 'h', footer: 'f' }, instant)).resolves.toBe(11)
    const insert = (fake.calls.find((c) => c.cmd === 'bridge:sql.batch')!.args.statements as { values: unknown[] }[])[0].values
    expect(insert[1]).toBe(`INV-${year}-0001`)
    expect(insert[11]).toBe(day)
    expect(insert[12]).toBe(due)
  })
})
