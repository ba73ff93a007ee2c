// Date-range presets of the dashboard. Bounds are local calendar days in the stored form of
// document dates, so a range means the same days in every time zone.
import { endOfMonth } from 'date-fns/endOfMonth'
import { endOfQuarter } from 'date-fns/endOfQuarter'
import { endOfYear } from 'date-fns/endOfYear'
import { format } from 'date-fns/format'
import { startOfMonth } from 'date-fns/startOfMonth'
import { startOfQuarter } from 'date-fns/startOfQuarter'
import { startOfYear } from 'date-fns/startOfYear'
import { subDays } from 'date-fns/subDays'
import { subMonths } from 'date-fns/subMonths'
import { subYears } from 'date-fns/subYears'

export const RANGE_KEYS = [
  'all_time',
  'last_7_days',
  'last_14_days',
  'last_30_days',
  'current_month',
  'last_month',
  'current_quarter',
  'current_year',
  'last_year',
] as const

export type RangeKey = (typeof RANGE_KEYS)[number]

export interface RangeBounds {
  from?: string
  to?: string
}

const day = (d: Date) => format(d, 'yyyy-MM-dd')
const span = (from: Date, to: Date): RangeBounds => ({ from: day(from), to: day(to) })

/** The bounds of a preset on the given day; an unknown key is all_time. */
export function rangeBounds(key: string, today: Date = new Date()): RangeBounds {
  switch (key) {
    case 'last_7_days':
      return span(subDays(today, 6), today)
    case 'last_14_days':
      return span(subDays(today, 13), today)
    case 'last_30_days':
      return span(subDays(today, 29), today)
    case 'current_month':
      return span(startOfMonth(today), endOfMonth(today))
    case 'last_month': {
      const previous = subMonths(startOfMonth(today), 1)
      return span(previous, endOfMonth(previous))
    }
    case 'current_quarter':
      return span(startOfQuarter(today), endOfQuarter(today))
    case 'current_year':
      return span(startOfYear(today), endOfYear(today))
    case 'last_year': {
      const previous = subYears(startOfYear(today), 1)
      return span(previous, endOfYear(previous))
    }
    default:
      return {}
  }
}
