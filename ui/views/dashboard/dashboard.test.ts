import { afterEach, describe, expect, it } from 'vitest'
import { RANGE_KEYS, rangeBounds } from './ranges'
import { monthLabel, revenueAxisLabel, statusChartOptions, trendChartOptions, trendMonths, trendTooltipText } from './chartOptions'

const savedTz = process.env.TZ
afterEach(() => {
  process.env.TZ = savedTz
})

describe('date-range presets', () => {
  const MARCH_14 = {
    all_time: {},
    last_7_days: { from: '2025-03-08', to: '2025-03-14' },
    last_14_days: { from: '2025-03-01', to: '2025-03-14' },
    last_30_days: { from: '2025-02-13', to: '2025-03-14' },
    current_month: { from: '2025-03-01', to: '2025-03-31' },
    last_month: { from: '2025-02-01', to: '2025-02-28' },
    current_quarter: { from: '2025-01-01', to: '2025-03-31' },
    current_year: { from: '2025-01-01', to: '2025-12-31' },
    last_year: { from: '2024-01-01', to: '2024-12-31' },
  }

  it.each(['Pacific/Kiritimati', 'Pacific/Pago_Pago', 'America/Los_Angeles', 'UTC', 'Asia/Kolkata'])(
    'on 14 March give the local calendar days in %s, early and late in the day',
    (tz) => {
      process.env.TZ = tz
      for (const now of [new Date(2025, 2, 14, 0, 5), new Date(2025, 2, 14, 23, 55)]) {
        expect(Object.fromEntries(RANGE_KEYS.map((k) => [k, rangeBounds(k, now)]))).toEqual(MARCH_14)
      }
    },
  )

  it.each([
    [new Date(2024, 2, 1), { from: '2024-02-01', to: '2024-02-29' }],
    [new Date(2024, 2, 31), { from: '2024-02-01', to: '2024-02-29' }],
    [new Date(2025, 0, 10), { from: '2024-12-01', to: '2024-12-31' }],
  ])('last month seen from %o', (now, bounds) => {
    expect(rangeBounds('last_month', now)).toEqual(bounds)
  })

  it.each([
    [new Date(2025, 10, 20), { from: '2025-10-01', to: '2025-12-31' }],
    [new Date(2025, 6, 1), { from: '2025-07-01', to: '2025-09-30' }],
  ])('current quarter seen from %o', (now, bounds) => {
    expect(rangeBounds('current_quarter', now)).toEqual(bounds)
  })

  it('treats an unknown key as all time', () => {
    expect(rangeBounds('next_century', new Date(2025, 2, 14))).toEqual({})
  })
})

describe('trend chart', () => {
  const rows = [
    { month: '2025-03', revenue: 2500, count: 4 },
    { month: '2025-04', revenue: 800, count: 1 },
  ]
  const texts = { invoices: (n: number) => `${n} invoice${n === 1 ? '' : 's'}`, money: (n: number) => `€${n.toFixed(2)}` }

  it('labels months with the short name and two-digit year', () => {
    expect(monthLabel('2025-03')).toBe('Mar 25')
    expect(monthLabel('1999-12')).toBe('Dec 99')
  })

  it.each([
    [0, 'en', '0'],
    [999, 'en', '999'],
    [0.5, 'de', '0,5'],
    [1000, 'en', '1k'],
    [1500, 'en', '1.5k'],
    [1500, 'de', '1,5k'],
    [2500, 'en', '2.5k'],
    [1250, 'en', '1.25k'],
    [12_345, 'en', '12,345'],
    [12_345, 'de', '12.345'],
    [1_000_000, 'de', '1.000k'],
  ])('writes the revenue axis value %d in %s as %s', (value, locale, label) => {
    expect(revenueAxisLabel(value, locale)).toBe(label)
  })

  it('gives the ticks an axis draws distinct labels that read back as their values', () => {
    const steps = [250, 500, 1250, 2500, 0.2]
    for (const step of steps) {
      const ticks = Array.from({ length: 9 }, (_, i) => Math.round(i * step * 10) / 10)
      const labels = ticks.map((v) => revenueAxisLabel(v, 'en'))
      expect(new Set(labels).size).toBe(ticks.length)
      const back = labels.map((l) => (l.endsWith('k') ? Number(l.slice(0, -1).replace(/,/g, '')) * 1000 : Number(l.replace(/,/g, ''))))
      expect(back.map((v) => Math.round(v * 10) / 10)).toEqual(ticks)
    }
  })

  it.each([
    [
      'fills the months between the first and the last row when no range is chosen',
      [{ month: '2025-01', revenue: 100, count: 1 }, { month: '2025-03', revenue: 300, count: 2 }, { month: '2025-06', revenue: 600, count: 3 }],
      undefined,
      undefined,
      ['2025-01:100', '2025-02:0', '2025-03:300', '2025-04:0', '2025-05:0', '2025-06:600'],
    ],
    [
      'puts every month of the chosen range on the axis, across a year',
      [{ month: '2025-12', revenue: 5, count: 1 }],
      '2025-11-01',
      '2026-02-28',
      ['2025-11:0', '2025-12:5', '2026-01:0', '2026-02:0'],
    ],
    ['shows one month for a range inside it', [{ month: '2025-03', revenue: 7, count: 1 }], '2025-03-08', '2025-03-14', ['2025-03:7']],
    ['gives no months without rows, whatever the range', [], '2025-01-01', '2025-12-31', []],
  ])('%s', (_name, rows, from, to, expected) => {
    const months = trendMonths(rows, from, to)
    expect(months.map((r) => `${r.month}:${r.revenue}`)).toEqual(expected)
  })

  it('plots revenue or counts and writes the tooltip for each mode', () => {
    const revenue = trendChartOptions(rows, 'revenue', false, texts) as any
    const count = trendChartOptions(rows, 'count', false, texts) as any
    expect(revenue.xAxis.data).toEqual(['Mar 25', 'Apr 25'])
    expect(revenue.series[0].data).toEqual([2500, 800])
    expect(count.series[0].data).toEqual([4, 1])
    expect(revenue.yAxis.axisLabel.formatter(2500)).toBe('2.5k')
    expect(count.yAxis.axisLabel.formatter(2500)).toBe('2,500')
    expect(count.yAxis.minInterval).toBe(1)
    expect(revenue.tooltip.formatter([{ axisValue: 'Mar 25', value: 2500 }])).toBe('Mar 25: €2500.00')
    expect(count.tooltip.formatter([{ axisValue: 'Mar 25', value: 4 }])).toBe('Mar 25: 4 invoices')
    expect(trendTooltipText('Apr 25', 1, 'count', texts)).toBe('Apr 25: 1 invoice')
  })

  it.each([
    [true, '#4785ef', 'rgba(71, 133, 239, 0.3)', '#3D3D3D', '#97A09B', '#2A2A2A'],
    [false, '#2770ed', 'rgba(39, 112, 237, 0.2)', '#E3E2E0', '#5c5c5c', '#ffffff'],
  ])('follows the theme (dark %s)', (dark, line, fill, axis, label, tooltip) => {
    const o = trendChartOptions(rows, 'revenue', dark, texts) as any
    expect(o.series[0].lineStyle.color).toBe(line)
    expect(o.series[0].areaStyle.color.colorStops.map((s: any) => s.color)).toEqual([fill, fill.replace(/[\d.]+\)$/, '0)')])
    expect(o.xAxis.axisLine.lineStyle.color).toBe(axis)
    expect(o.yAxis.axisLabel.color).toBe(label)
    expect(o.tooltip.backgroundColor).toBe(tooltip)
  })
})

describe('status chart', () => {
  const name = (s: string) => s.toUpperCase()

  it('has one slice per status in order, coloured by status; an unknown one takes the default colour', () => {
    const o = statusChartOptions({ draft: 1, sent: 2, paid: 3, cancelled: 0, overdue: 4 }, false, name) as any
    const slices = o.series[0].data
    expect(slices.map((s: any) => [s.name, s.value, s.itemStyle?.color])).toEqual([
      ['DRAFT', 1, '#6b6b6b'],
      ['SENT', 2, '#0B6E99'],
      ['PAID', 3, '#0F7B6C'],
      ['CANCELLED', 0, '#E03E3E'],
      ['OVERDUE', 4, undefined],
    ])
    expect(o.series[0].radius).toEqual(['40%', '70%'])
    expect(o.tooltip.formatter).toBe('{b}: {c} ({d}%)')
  })

  it('uses the dark colours and the dark background border in the dark theme', () => {
    const o = statusChartOptions({ draft: 1, sent: 1, paid: 1, cancelled: 1 }, true, name) as any
    expect(o.series[0].data.map((s: any) => s.itemStyle.color)).toEqual(['#97A09B', '#529CCA', '#4DAB9A', '#FF7369'])
    expect(o.series[0].itemStyle.borderColor).toBe('#191919')
    expect(o.legend.textStyle.color).toBe('#97A09B')
  })
})
