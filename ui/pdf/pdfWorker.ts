// pdf.js parses documents in a web worker. Its code travels inside the interface bundle as
// text and runs from a Blob address, which the page's security policy allows; no extra asset.
import './iteratorGlobal'
import { GlobalWorkerOptions } from 'pdfjs-dist'
import workerSource from 'pdfjs-dist/build/pdf.worker.min.mjs?raw'

let installed = false

export function installPdfWorker(): void {
  if (installed || typeof URL.createObjectURL !== 'function') return
  installed = true
  if (GlobalWorkerOptions.workerSrc) return
  const blob = new Blob([workerSource], { type: 'application/javascript' })
  GlobalWorkerOptions.workerSrc = URL.createObjectURL(blob)
}
