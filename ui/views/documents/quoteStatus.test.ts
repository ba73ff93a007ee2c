// @vitest-environment node
import { afterAll, describe, expect, test } from 'vitest'
import { isPastDate, quoteActions, quoteBadgeVariant, quoteStatusBadgeVariant, quoteStatusLabel, quoteStatusText } from './status'

const t = (key: string) => `<${key}>`

describe('quote validity', () => {
  const original = process.env.TZ
  afterAll(() => {
    process.env.TZ = original
  })

  // A quote valid until a day is still valid on that day, in every time zone and at every hour.
  test.each(['America/Los_Angeles', 'UTC', 'Pacific/Kiritimati'])('%s', (zone) => {
    process.env.TZ = zone
    for (const now of [new Date(2024, 4, 2, 0, 30), new Date(2024, 4, 2, 23, 59)]) {
      expect(isPastDate('2024-05-01', now)).toBe(true)
      expect(isPastDate('2024-05-02', now)).toBe(false)
      expect(isPastDate('2024-05-03', now)).toBe(false)
      expect(isPastDate('2023-12-31', now)).toBe(true)
    }
    expect(isPastDate('', new Date(2024, 4, 2))).toBe(false)
    expect(isPastDate(null, new Date(2024, 4, 2))).toBe(false)
    expect(isPastDate('not a date', new Date(2024, 4, 2))).toBe(false)
  })
})

describe('quote status display', () => {
  const now = new Date(2024, 4, 2, 12, 0)
  test.each([
    ['sent', '2024-05-01', 'warning', '<quote.expired>'],
    ['draft', '2024-05-01', 'warning', '<quote.expired>'],
    ['archived', '2024-05-01', 'warning', '<quote.expired>'],
    ['accepted', '2024-04-01', 'success', '<quote.accepted>'],
    ['rejected', '2024-04-01', 'error', '<quote.rejected>'],
    ['sent', '2024-05-02', 'info', '<quote.sent>'],
    ['draft', '2024-05-03', 'default', '<quote.draft>'],
    ['draft', null, 'default', '<quote.draft>'],
    ['sent', '', 'info', '<quote.sent>'],
    ['archived', null, 'default', 'archived'],
  ])('%s, valid until %s: %s %s', (status, validUntil, variant, label) => {
    expect(quoteBadgeVariant(status, validUntil, now)).toBe(variant)
    expect(quoteStatusLabel(status, validUntil, t, now)).toBe(label)
  })

  test('the editor badge shows the stored status only', () => {
    expect(['draft', 'sent', 'accepted', 'rejected', 'other'].map((s) => [quoteStatusBadgeVariant(s), quoteStatusText(s, t)])).toEqual([
      ['default', '<quote.draft>'],
      ['info', '<quote.sent>'],
      ['success', '<quote.accepted>'],
      ['error', '<quote.rejected>'],
      ['default', 'other'],
    ])
  })

  test.each([
    ['draft', ['edit', 'delete']],
    ['sent', ['edit', 'accept', 'reject', 'delete']],
    ['accepted', ['edit', 'convert', 'delete']],
    ['rejected', ['edit', 'delete']],
    ['other', ['edit', 'delete']],
  ])('a %s quote offers %j', (status, actions) => {
    expect(quoteActions(status)).toEqual(actions)
  })
})
