// The documents library (documentLibrary.ts), run once and then at hand.
import { provideChunks } from '@/bridge/runLibrary'
import loadDocumentLibrary from './documentLibrary?library'
import type * as DocumentLibrary from './documentLibrary'

export function documentLibrary(): Promise<typeof DocumentLibrary> {
  // The helpers jsPDF loads on demand stay chunks of the asset table.
  provideChunks({
    html2canvas: () => import('html2canvas'),
    dompurify: () => import('dompurify'),
    canvg: () => import('canvg'),
  })
  return loadDocumentLibrary() as Promise<typeof DocumentLibrary>
}
