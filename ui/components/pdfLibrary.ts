// What the preview draws documents with: pdf.js, its Vue component and the code of its worker,
// run when a document is first shown.
import './iteratorGlobal'

export { getDocument, GlobalWorkerOptions } from 'pdfjs-dist'
export { VuePDF } from '@tato30/vue-pdf/minimal'
export { default as workerSource } from 'pdfjs-dist/build/pdf.worker.min.mjs?raw'
