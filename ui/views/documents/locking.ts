// When a download also locks the invoice: a stored invoice, not yet locked, whose loaded status
// is not draft. The locked document must show what is stored, so unsaved edits are saved first
// and the lock follows only a successful save.

export interface DownloadState {
  invoiceId: number | null | undefined
  locked: boolean
  loadedStatus: string
  unsavedChanges: boolean
}

export interface DownloadPlan {
  /** Save the screen's values before building the document. */
  saveFirst: boolean
  /** Store the downloaded document with the invoice and lock it. */
  lock: boolean
}

export function planInvoiceDownload(state: DownloadState): DownloadPlan {
  const lock = !!state.invoiceId && !state.locked && state.loadedStatus !== 'draft'
  return { lock, saveFirst: lock && state.unsavedChanges }
}
