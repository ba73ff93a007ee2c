// The payment code drawn as vector shapes: its modules stay square and even at every size a
// page is drawn or printed, where a raster of a few pixels per module comes out uneven.
import type { jsPDF } from 'jspdf'
import QRCode from 'qrcode'

/** Error correction M, as EPC069-12 asks; its largest payload (331 bytes) fits version 13. */
export const PAYMENT_CODE_LEVEL = 'M'
export const PAYMENT_CODE_MAX_VERSION = 13
/** White modules kept around the code on each side. */
export const QUIET_ZONE = 4

export interface PaymentCodeSymbol {
  version: number
  /** Modules per side, without the quiet zone. */
  size: number
  dark: (row: number, column: number) => boolean
}

/** The QR symbol of a payload: the smallest version that holds it, at most 13. */
export function paymentCodeSymbol(payload: string): PaymentCodeSymbol {
  const code = QRCode.create(payload, { errorCorrectionLevel: PAYMENT_CODE_LEVEL })
  if (code.version > PAYMENT_CODE_MAX_VERSION) {
    throw new Error(`the payload needs QR version ${code.version}, more than ${PAYMENT_CODE_MAX_VERSION}`)
  }
  const { size } = code.modules
  return { version: code.version, size, dark: (row, column) => !!code.modules.get(row, column) }
}

interface Block {
  column: number
  row: number
  width: number
  height: number
}

/** The dark modules as few rectangles: runs along each row, a run continued in the row below
 *  when it starts and ends in the same columns. */
export function darkBlocks(symbol: PaymentCodeSymbol): Block[] {
  const done: Block[] = []
  let open = new Map<string, Block>()
  for (let row = 0; row < symbol.size; row++) {
    const next = new Map<string, Block>()
    let column = 0
    while (column < symbol.size) {
      if (!symbol.dark(row, column)) {
        column++
        continue
      }
      const start = column
      while (column < symbol.size && symbol.dark(row, column)) column++
      const key = `${start}:${column}`
      const above = open.get(key)
      if (above) {
        above.height++
        open.delete(key)
        next.set(key, above)
      } else {
        next.set(key, { column: start, row, width: column - start, height: 1 })
      }
    }
    done.push(...open.values())
    open = next
  }
  done.push(...open.values())
  return done
}

/** Draws the code with its quiet zone in the square of side `side` (millimetres) whose top left
 *  is (x, y), in black, as one filled path. The path is written in module units, one module a
 *  unit with rows going down, so that each rectangle takes a few small integers. */
export function drawPaymentCode(doc: jsPDF, symbol: PaymentCodeSymbol, x: number, y: number, side: number): void {
  const k = doc.internal.scaleFactor
  const module = (side / (symbol.size + 2 * QUIET_ZONE)) * k
  const left = (x * k) + QUIET_ZONE * module
  const top = (doc.internal.pageSize.getHeight() - y) * k - QUIET_ZONE * module
  const n = (value: number) => String(Math.round(value * 10000) / 10000)
  // jsPDF's own writer of page content, which its types leave out.
  const write = (doc.internal as unknown as { write: (line: string) => void }).write
  write('q')
  write(`${n(module)} 0 0 ${n(-module)} ${n(left)} ${n(top)} cm`)
  write('0 g')
  for (const block of darkBlocks(symbol)) write(`${block.column} ${block.row} ${block.width} ${block.height} re`)
  write('f')
  write('Q')
}
