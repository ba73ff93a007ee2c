// Options of the two dashboard charts, for the dark and the light theme.
import type { EChartsOption } from 'echarts'
import type { InvoicesByStatus, MonthlyTrendRow } from '@/data'
import { toIntlLocale } from '@/components/formatCurrency'

export type TrendMode = 'revenue' | 'count'

interface Palette {
  text: string
  muted: string
  line: string
  tooltipBg: string
  background: string
}

const PALETTES: Record<'dark' | 'light', Palette> = {
  dark: { text: '#E1E1E1', muted: '#97A09B', line: '#3D3D3D', tooltipBg: '#2A2A2A', background: '#191919' },
  light: { text: '#1a1a1a', muted: '#5c5c5c', line: '#E3E2E0', tooltipBg: '#ffffff', background: '#ffffff' },
}

const TREND = {
  dark: { stroke: '#4785ef', fill: [71, 133, 239, 0.3] },
  light: { stroke: '#2770ed', fill: [39, 112, 237, 0.2] },
} as const

export const STATUS_COLOURS: Record<'dark' | 'light', Record<string, string>> = {
  dark: { draft: '#97A09B', sent: '#529CCA', paid: '#4DAB9A', cancelled: '#FF7369' },
  light: { draft: '#6b6b6b', sent: '#0B6E99', paid: '#0F7B6C', cancelled: '#E03E3E' },
}

const palette = (dark: boolean) => PALETTES[dark ? 'dark' : 'light']

function tooltipStyle(p: Palette) {
  return { backgroundColor: p.tooltipBg, borderColor: p.line, textStyle: { color: p.text } }
}

/** "2025-03" as the short month and two-digit year in the system's locale (Mar 25). */
export function monthLabel(month: string): string {
  const [y, m] = month.split('-').map(Number)
  if (!y || !m) return month
  return new Date(y, m - 1, 1).toLocaleDateString(undefined, { month: 'short', year: '2-digit' })
}

/** The fewest decimals (up to `most`) that write `value` exactly, or null when none do. */
function exactDecimals(value: number, most: number): number | null {
  for (let d = 0; d <= most; d++) {
    const scale = 10 ** d
    if (Math.abs(Math.round(value * scale) / scale - value) <= Math.abs(value) * 1e-12) return d
  }
  return null
}

/** A number in the interface's format with exactly the decimals it needs. */
export function axisNumber(value: number, uiLocale?: string): string {
  const decimals = exactDecimals(value, 6) ?? 6
  return new Intl.NumberFormat(toIntlLocale(uiLocale), { maximumFractionDigits: decimals }).format(value)
}

/** Value-axis labels of the revenue chart: whole and half thousands as "1k" or "1.5k" (up to two
 *  decimals of a thousand), any other value in full, so that every label says its value exactly
 *  and no two ticks read alike. */
export function revenueAxisLabel(value: number, uiLocale?: string): string {
  if (Math.abs(value) >= 1000) {
    const thousands = value / 1000
    const decimals = exactDecimals(thousands, 2)
    if (decimals !== null) {
      return `${new Intl.NumberFormat(toIntlLocale(uiLocale), { maximumFractionDigits: decimals }).format(thousands)}k`
    }
  }
  return axisNumber(value, uiLocale)
}

/** "2025-03" plus `months` (negative goes back). */
function addMonths(month: string, months: number): string {
  const [y, m] = month.split('-').map(Number)
  const index = y * 12 + (m - 1) + months
  return `${String(Math.floor(index / 12)).padStart(4, '0')}-${String((index % 12) + 1).padStart(2, '0')}`
}

const MONTH = /^\d{4}-\d{2}/

/** Every month from the range's first to its last (without a range, from the first row's month to
 *  the last's), each with its row or with zeros: months without invoices stand on the axis as 0,
 *  so that the steps of the axis are months. No rows give no months. */
export function trendMonths(rows: MonthlyTrendRow[], from?: string, to?: string): MonthlyTrendRow[] {
  const months = rows.filter((row) => MONTH.test(row.month ?? ''))
  if (months.length === 0) return []
  const first = from && to && MONTH.test(from) ? from.slice(0, 7) : months[0].month
  const last = from && to && MONTH.test(to) ? to.slice(0, 7) : months[months.length - 1].month
  const byMonth = new Map(months.map((row) => [row.month, row]))
  const out: MonthlyTrendRow[] = []
  for (let month = first; month <= last; month = addMonths(month, 1)) {
    out.push(byMonth.get(month) ?? { month, revenue: 0, count: 0 })
  }
  return out
}

interface AxisParam {
  name?: string
  axisValue?: string | number
  value?: unknown
}

export interface TrendTexts {
  /** A count of invoices with its noun ("1 invoice", "4 invoices"). */
  invoices: (count: number) => string
  money: (amount: number) => string
  /** The interface language, for the numbers of the value axis. */
  locale?: string
}

export function trendTooltipText(label: string, value: number, mode: TrendMode, texts: TrendTexts): string {
  return mode === 'revenue' ? `${label}: ${texts.money(value)}` : `${label}: ${texts.invoices(value)}`
}

export function trendChartOptions(rows: MonthlyTrendRow[], mode: TrendMode, dark: boolean, texts: TrendTexts): EChartsOption {
  const p = palette(dark)
  const trend = TREND[dark ? 'dark' : 'light']
  const [r, g, b, a] = trend.fill
  return {
    grid: { left: '3%', right: '4%', bottom: '3%', containLabel: true },
    tooltip: {
      trigger: 'axis',
      ...tooltipStyle(p),
      formatter: (params: unknown) => {
        const first = (Array.isArray(params) ? params[0] : params) as AxisParam | undefined
        if (!first) return ''
        return trendTooltipText(String(first.axisValue ?? first.name ?? ''), Number(first.value ?? 0), mode, texts)
      },
    },
    xAxis: {
      type: 'category',
      boundaryGap: false,
      data: rows.map((row) => monthLabel(row.month)),
      axisLine: { lineStyle: { color: p.line } },
      axisLabel: { color: p.muted },
    },
    yAxis: {
      type: 'value',
      // Invoices come whole: no tick between two counts.
      ...(mode === 'count' ? { minInterval: 1 } : {}),
      axisLine: { show: false },
      axisLabel: {
        color: p.muted,
        formatter: (value: number) =>
          mode === 'revenue' ? revenueAxisLabel(value, texts.locale) : axisNumber(value, texts.locale),
      },
      splitLine: { lineStyle: { type: 'dashed', color: p.line } },
    },
    series: [
      {
        type: 'line',
        smooth: true,
        symbol: 'circle',
        symbolSize: 6,
        lineStyle: { width: 2, color: trend.stroke },
        itemStyle: { color: trend.stroke },
        areaStyle: {
          color: {
            type: 'linear',
            x: 0,
            y: 0,
            x2: 0,
            y2: 1,
            colorStops: [
              { offset: 0, color: `rgba(${r}, ${g}, ${b}, ${a})` },
              { offset: 1, color: `rgba(${r}, ${g}, ${b}, 0)` },
            ],
          },
        },
        data: rows.map((row) => (mode === 'revenue' ? row.revenue : row.count)),
      },
    ],
  }
}

export function statusChartOptions(data: InvoicesByStatus, dark: boolean, statusName: (status: string) => string): EChartsOption {
  const p = palette(dark)
  const colours = STATUS_COLOURS[dark ? 'dark' : 'light']
  return {
    tooltip: { trigger: 'item', formatter: '{b}: {c} ({d}%)', ...tooltipStyle(p) },
    legend: { orient: 'horizontal', bottom: 0, textStyle: { color: p.muted } },
    series: [
      {
        type: 'pie',
        radius: ['40%', '70%'],
        avoidLabelOverlap: false,
        itemStyle: { borderRadius: 4, borderColor: p.background, borderWidth: 2 },
        label: { show: false },
        emphasis: { label: { show: true, position: 'center', fontSize: 14, fontWeight: 'bold', color: p.text } },
        labelLine: { show: false },
        data: Object.entries(data).map(([status, count]) => ({
          name: statusName(status),
          value: count,
          // Any other status takes the chart's own next colour.
          ...(status in colours ? { itemStyle: { color: colours[status] } } : {}),
        })),
      },
    ],
  }
}
