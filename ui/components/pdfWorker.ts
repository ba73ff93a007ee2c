// pdf.js parses documents in a web worker. Its code travels inside the interface bundle as
// text and runs from a Blob address, which the page's security policy allows; no extra asset.
import type { GlobalWorkerOptions } from 'pdfjs-dist'

let installed = false

export function installPdfWorker(options: typeof GlobalWorkerOptions, workerSource: string): void {
  if (installed || typeof URL.createObjectURL !== 'function') return
  installed = true
  if (options.workerSrc) return
  const blob = new Blob([workerSource], { type: 'application/javascript' })
  options.workerSrc = URL.createObjectURL(blob)
}
