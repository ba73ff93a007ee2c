/** A rate or quantity in its shortest decimal form with a point (19, 7.5). */
export function formatPlainRate(value: number): string {
  const n = Number(value)
  return Number.isFinite(n) ? String(Number(n.toPrecision(12))) : '0'
}
