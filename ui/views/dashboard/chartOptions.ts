// Options of the two dashboard charts, for the dark and the light theme.
import type { EChartsOption } from 'echarts'
import type { InvoicesByStatus, MonthlyTrendRow } from '@/data'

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

/** Value-axis labels of the revenue chart: thousands as "3k". */
export function revenueAxisLabel(value: number): string {
  return value >= 1000 ? `${(value / 1000).toFixed(0)}k` : String(value)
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
      axisLine: { show: false },
      axisLabel: {
        color: p.muted,
        formatter: (value: number) => (mode === 'revenue' ? revenueAxisLabel(value) : String(value)),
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
