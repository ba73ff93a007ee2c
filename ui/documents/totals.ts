// Document arithmetic shared by invoices and quotes. Amounts are rounded the EN 16931 way:
// each line net to cents, the net total as the sum of rounded line nets, each tax group as its
// rate applied to the group's net, rounded once, and gross = net + taxes. The screen, the PDF,
// the payment code and the stored total_amount all come from here, so they always agree.

export interface PricedLine {
  quantity: number
  unitPrice: number
  taxRate: number
  discount: number
}

export interface DocumentTotals {
  netTotal: number
  /** Rate → tax amount, whole-number rates ascending first, then the others in order of first use. */
  taxAmounts: Map<number, number>
  taxTotal: number
  grossTotal: number
}

/** A number from a form field: empty, blank or non-numeric input counts as 0. */
export function toNumber(value: unknown): number {
  if (typeof value === 'number') return Number.isFinite(value) ? value : 0
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value)
    return Number.isFinite(n) ? n : 0
  }
  return 0
}

/** Rounds to cents, half away from zero, on the decimal value the number stands for
 *  (1.005 → 1.01, although its binary value lies a hair below 1.005). */
export function roundMoney(value: number): number {
  if (!Number.isFinite(value)) return 0
  const abs = Math.abs(value)
  if (abs < 1e-6) return 0
  if (abs >= 1e15) return value
  // 15 significant digits drop the binary noise of the arithmetic that produced the value.
  const decimal = Number(abs.toPrecision(15))
  const cents = Math.round(Number(`${decimal}e2`))
  const rounded = cents / 100
  return rounded === 0 ? 0 : Math.sign(value) * rounded
}

/** Line net before tax, rounded to cents. */
export function lineNet(line: PricedLine): number {
  const quantity = toNumber(line.quantity)
  const price = toNumber(line.unitPrice)
  const discount = toNumber(line.discount)
  return roundMoney(quantity * price * (1 - discount / 100))
}

/** Line amount with its tax, for the editors' Gross view. */
export function lineGross(line: PricedLine): number {
  const net = lineNet(line)
  return roundMoney(net + net * (toNumber(line.taxRate) / 100))
}

/** Whole-number rates first, ascending; the other rates after them in order of first use. */
export function orderTaxRates(ratesInOrderOfUse: number[]): number[] {
  const seen = [...new Set(ratesInOrderOfUse)]
  const whole = seen.filter((r) => Number.isInteger(r)).sort((a, b) => a - b)
  const other = seen.filter((r) => !Number.isInteger(r))
  return [...whole, ...other]
}

export function computeTotals(lines: readonly PricedLine[]): DocumentTotals {
  let netCents = 0
  const groupNets = new Map<number, number>()
  for (const line of lines) {
    const net = lineNet(line)
    netCents += Math.round(net * 100)
    const rate = toNumber(line.taxRate)
    if (rate > 0) groupNets.set(rate, roundMoney((groupNets.get(rate) ?? 0) + net))
  }
  const taxAmounts = new Map<number, number>()
  let taxCents = 0
  for (const rate of orderTaxRates([...groupNets.keys()])) {
    const tax = roundMoney((groupNets.get(rate)! * rate) / 100)
    taxAmounts.set(rate, tax)
    taxCents += Math.round(tax * 100)
  }
  const netTotal = netCents / 100
  const taxTotal = taxCents / 100
  return { netTotal, taxAmounts, taxTotal, grossTotal: (netCents + taxCents) / 100 }
}
