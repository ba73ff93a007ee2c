// Document dates are calendar days stored as "yyyy-MM-dd" of the local calendar. They are read
// as local days (never through new Date(text), which means UTC midnight and shows the previous
// day west of Greenwich) and shown as that same day in every time zone.
import { addDays } from 'date-fns/addDays'
import { format } from 'date-fns/format'
import { isValid } from 'date-fns/isValid'
import { parseISO } from 'date-fns/parseISO'
import { subDays } from 'date-fns/subDays'

export type UiLocale = string

/** The local calendar day of a moment as "yyyy-MM-dd". */
export function toDateText(date: Date): string {
  return format(date, 'yyyy-MM-dd')
}

export function todayText(now: Date = new Date()): string {
  return toDateText(now)
}

export function yesterdayText(now: Date = new Date()): string {
  return toDateText(subDays(now, 1))
}

/** "yyyy-MM-dd" of the local day `days` after `now`. */
export function daysFromTodayText(days: number, now: Date = new Date()): string {
  return toDateText(addDays(now, days))
}

/** The local calendar day a stored date text names, or null for an empty or malformed text. */
export function parseDocumentDate(text: string | null | undefined): Date | null {
  if (!text) return null
  const date = parseISO(text)
  return isValid(date) ? date : null
}

/** Numeric form for documents and placeholders: 5/1/2024 (en) or 1.5.2024 (de); "-" when empty. */
export function formatDocumentDate(text: string | null | undefined, locale: UiLocale): string {
  if (!text) return '-'
  const date = parseDocumentDate(text)
  if (!date) return text
  return format(date, locale === 'de' ? 'd.M.yyyy' : 'M/d/yyyy')
}

// One formatter per language: a list shows thousands of dates, and each new formatter costs.
// They format the day in UTC, so that a formatter made before a change of the time zone still
// shows the day the text names.
const listDateFormats = new Map<string, Intl.DateTimeFormat>()

/** Form for lists: May 1, 2024 (en) or 1. Mai 2024 (de); "-" when empty. */
export function formatListDate(text: string | null | undefined, locale: UiLocale): string {
  if (!text) return '-'
  const date = parseDocumentDate(text)
  if (!date) return text
  const tag = locale === 'de' ? 'de-DE' : 'en-US'
  let formatter = listDateFormats.get(tag)
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(tag, { day: 'numeric', month: 'short', year: 'numeric', timeZone: 'UTC' })
    listDateFormats.set(tag, formatter)
  }
  const day = new Date(0)
  day.setUTCFullYear(date.getFullYear(), date.getMonth(), date.getDate())
  return formatter.format(day)
}
