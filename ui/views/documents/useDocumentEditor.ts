// The state and the steps the invoice and the quote editor share. The document's own values are
// one form and the screen's flags another, each made afresh from its defaults function whenever
// another document opens; beside them the customer, the items and their totals, the snapshot
// that tells unsaved changes, the parts of the document both kinds fill alike, and the preview,
// the download and the save, into which each kind puts its own steps.
import { computed, nextTick, reactive, ref } from 'vue'
import type { RouteLocationNormalizedLoaded } from 'vue-router'
import { useI18n } from 'vue-i18n'
import { rawMessage } from '@/i18n'
import { useNotification } from '@/components/useNotification'
import { useLeaveGuard } from '../unsaved/useLeaveGuard'
import type { CompanyInfo } from '@/data'
import { documentLibrary } from '@/pdf/documents'
import { useDocumentCustomer, type StoredCustomerCopy } from './customer'
import { todayText } from './dates'
import { saveDocumentFile, saveFailureText, useDocumentFormatting, useEditorItems, useEditorStart, useIsCompact } from './editor'
import { revealNumberProblem } from '@/components/numberProblems'
import { editorItemFromStored, itemNumbersStorable, itemRecord, pdfLineItem, type EditorItem, type ItemRecord } from '@/documents/items'
import { substitutePlaceholders as substitute, type PlaceholderValues } from '@/documents/placeholders'
import { computeTotals } from '@/documents/totals'
import { useDocumentChecks, type PrintedDocument } from './printable'

/** The values of a document that a save stores and that tell whether it changed. */
export interface DocumentForm {
  number: string
  date: string
  headerText: string
  footerText: string
  notes: string
  currency: string
}

export function documentForm(): DocumentForm {
  return { number: '', date: todayText(), headerText: '', footerText: '', notes: '', currency: 'EUR' }
}

export interface EditorScreen {
  editMode: boolean
  id: number | null
  companyInfo: CompanyInfo | null
  /** The status as loaded or last saved. */
  status: string
  saving: boolean
  downloading: boolean
  previewOpen: boolean
  previewSource: string | null
  /** The form as last loaded or saved; a download compares against it. */
  savedSnapshot: string
}

export function editorScreen(): EditorScreen {
  return {
    editMode: false,
    id: null,
    companyInfo: null,
    status: 'draft',
    saving: false,
    downloading: false,
    previewOpen: false,
    previewSource: null,
    savedSnapshot: '',
  }
}

/** What a stored invoice and a stored quote both hold. */
interface StoredDocument extends StoredCustomerCopy {
  id: number
  user_id: number
  customer_id?: number | null
  header_text: string | null
  footer_text: string | null
  notes: string | null
  currency: string | null
  status: string | null
  items?: Parameters<typeof editorItemFromStored>[0][]
}

const NAMES = {
  invoice: { table: 'invoices', column: 'invoice_number', label: 'Invoice', list: '/invoices' },
  quote: { table: 'quotes', column: 'quote_number', label: 'Quote', list: '/quotes' },
} as const

/** Why a save cannot run, in the order the user meets the fields. */
export type SaveRefusal = 'customer' | 'name' | 'items' | 'numbers'

type DocumentLibrary = Awaited<ReturnType<typeof documentLibrary>>
/** How the library draws a document of one kind from its input. */
type Draw<I, R> = (
  library: DocumentLibrary,
) => (
  input: I,
  translate: (key: string) => string,
  formatDate: (text: string) => string,
  substitutePlaceholders: (text: string) => string,
  unitLabel: (unit: string) => string,
) => Promise<R>
/** The placeholder values both kinds fill alike. */
export type CommonPlaceholders = {
  customerName: string
  customerCompany: string
  contactPerson: string | null | undefined
  companyName: string | null | undefined
  totalAmount: string
  netAmount: string
  userName: string | null | undefined
}
/** What a save stores besides the kind's own values. */
export type SavedFields = ReturnType<ReturnType<typeof useDocumentCustomer>['customerDocumentFields']> & {
  header_text: string
  footer_text: string
  total_amount: number
  status: string
  notes: string
  currency: string
}

export function useDocumentEditor<
  F extends DocumentForm,
  S extends EditorScreen,
  D extends StoredDocument,
  I extends PrintedDocument,
  K extends object,
  C extends object,
>(options: {
  kind: 'invoice' | 'quote'
  form: () => F
  screen: () => S
  route: RouteLocationNormalizedLoaded
  push: (path: string) => Promise<unknown>
  userId: () => number | null | undefined
  nextNumber: (userId: number) => Promise<string>
  read: (id: number) => Promise<D | null>
  /** Fills the form's and the screen's own fields of this kind from a stored document. */
  fill: (stored: D) => void
  /** Invoice items keep the appointment they bill. */
  withAppointments: boolean
  userName: () => string | null | undefined
  /** The kind's placeholder values, from those both kinds fill alike. */
  placeholders: (common: CommonPlaceholders) => PlaceholderValues
  /** The document: its input as the screen shows it, and how the library previews and draws it. */
  pdf: {
    input: () => I
    preview: Draw<I, string>
    build: Draw<I, Parameters<DocumentLibrary['documentBytes']>[0]>
  }
  /** The document's own numbers that it prints (label and text), checked for characters the font lacks. */
  printedNumbers: () => [label: string, text: string][]
  /** Whether the editor makes documents (a locked invoice shows its stored one). */
  makesDocuments: () => boolean
  /** How a save stores the document. */
  store: {
    /** The kind's own values a save stores. */
    fields: () => K
    /** What only a new document stores: its number, date, owner and customer. */
    created: () => C
    update: (record: { id: number } & SavedFields & K & { items: ItemRecord[] }) => Promise<unknown>
    create: (record: C & SavedFields & K, items: ItemRecord[]) => Promise<number>
  }
}) {
  const { kind } = options
  const names = NAMES[kind]
  const { t, locale } = useI18n()
  const notification = useNotification()
  const form = reactive(options.form()) as F
  const screen = reactive(options.screen()) as S
  const items = ref<EditorItem[]>([])
  const customer = useDocumentCustomer(options.userId, () => (items.value = []))

  function resetState() {
    Object.assign(form, options.form())
    Object.assign(screen, options.screen())
    items.value = []
    customer.resetCustomer()
    screen.savedSnapshot = snapshot()
  }

  const totals = computed(() => computeTotals(items.value))
  const compact = useIsCompact()

  const companyInfo = computed({
    get: () => screen.companyInfo,
    set: (value) => (screen.companyInfo = value),
  })
  const number = computed({ get: () => form.number, set: (value) => (form.number = value) })
  const { current, stale } = useEditorStart({
    route: options.route,
    pathPrefix: `${names.list}/`,
    kind,
    userId: options.userId,
    reset: resetState,
    companyInfo,
    openStored: open,
    nextNumber: options.nextNumber,
    number,
    fillDefaults: (company) => {
      // Default texts keep their braces: they are document placeholders, filled in the PDF.
      const header = kind === 'invoice' ? company?.default_invoice_header : company?.default_quote_header
      const footer = kind === 'invoice' ? company?.default_invoice_footer : company?.default_quote_footer
      form.headerText = header || rawMessage(`${kind}.default_header`, locale.value)
      form.footerText = footer || rawMessage(`${kind}.default_footer`, locale.value)
      form.currency = company?.default_currency || 'EUR'
      // The defaults are where a new document starts, not changes of the user's.
      screen.savedSnapshot = snapshot()
    },
  })

  /** Shows the stored document; one that is gone (or cannot be read) leads back to the list. */
  async function open(id: number, mine = current()) {
    let stored: D | null = null
    if (Number.isInteger(id) && id > 0) {
      try {
        stored = await options.read(id)
      } catch (e) {
        console.error(`Failed to load ${kind}:`, e)
      }
    }
    if (stale(mine)) return
    if (!stored) {
      await options.push(names.list)
      return
    }
    screen.editMode = true
    screen.id = stored.id
    screen.status = stored.status ?? 'draft'
    customer.setCustomerFieldsFromDocument(stored)
    options.fill(stored)
    form.headerText = stored.header_text ?? ''
    form.footerText = stored.footer_text ?? ''
    form.notes = stored.notes ?? ''
    form.currency = stored.currency || 'EUR'
    items.value = (stored.items ?? []).map(editorItemFromStored)
    customer.chosenCustomer.value = null
    // The document as shown is what was opened, with whatever the editor made of its values:
    // from here on only the user changes it. The customer's record is no part of it and may
    // take long to read (its fields are decrypted).
    screen.savedSnapshot = snapshot()
    if (stored.customer_id) {
      const chosen = await customer.readChosenCustomer(stored.customer_id, stored.customer_name, stored.user_id)
      if (stale(mine)) return
      customer.chosenCustomer.value = chosen
    }
  }

  function itemRecords() {
    return items.value.map((item) => itemRecord(item, options.withAppointments))
  }

  function snapshot(): string {
    return JSON.stringify([...Object.values(form), ...customer.customerSnapshotValues(), itemRecords()])
  }

  const unsavedChanges = () => snapshot() !== screen.savedSnapshot

  /** The values a save stores besides the kind's own. Emptied texts go as the empty text: an
   *  update then clears them instead of keeping them. */
  function savedFields(saveStatus: string) {
    return {
      ...customer.customerDocumentFields(),
      header_text: form.headerText,
      footer_text: form.footerText,
      total_amount: totals.value.grossTotal,
      status: saveStatus,
      notes: form.notes,
      currency: form.currency,
    }
  }

  const formatting = useDocumentFormatting(computed(() => form.currency))

  function commonPlaceholders(): CommonPlaceholders {
    return {
      customerName: customer.customerName.value,
      customerCompany: customer.chosenCustomer.value?.company_name ?? '',
      contactPerson: screen.companyInfo?.contact_person,
      companyName: screen.companyInfo?.company_name,
      totalAmount: formatting.money(totals.value.grossTotal),
      netAmount: formatting.money(totals.value.netTotal),
      userName: options.userName(),
    }
  }

  /** A header or footer text as the document prints it. */
  const substitutePlaceholders = (text: string) => substitute(text, options.placeholders(commonPlaceholders()))

  /** The document's parts both kinds fill alike. */
  function commonPdfInput() {
    const sums = totals.value
    return {
      companyInfo: screen.companyInfo,
      ...customer.customerPdfFields(),
      headerText: form.headerText,
      footerText: form.footerText,
      items: items.value.map(pdfLineItem),
      currency: form.currency,
      locale: locale.value,
      netTotal: sums.netTotal,
      taxAmounts: sums.taxAmounts,
      grossTotal: sums.grossTotal,
    }
  }

  // What the document would not show as the editor does.
  const { unprintable, refuseUnprintable } = useDocumentChecks({
    document: options.pdf.input,
    substitute: substitutePlaceholders,
    numbers: options.printedNumbers,
    active: options.makesDocuments,
  })

  /** The library's helpers in the order it takes them, after the input. */
  const drawing = [formatting.translate, formatting.formatDocumentDate, substitutePlaceholders, formatting.unitLabel] as const

  // The document last drawn for the preview and the input it was drawn from: opened again with
  // nothing changed, the preview shows it again instead of drawing the same document anew.
  let lastPreview: { input: string; source: string } | null = null
  async function showPreview(input: I) {
    try {
      const key = JSON.stringify(input, (_k, v: unknown) => (v instanceof Map ? [...v] : v))
      const source = lastPreview?.input === key ? lastPreview.source : await options.pdf.preview(await documentLibrary())(input, ...drawing)
      lastPreview = { input: key, source }
      screen.previewSource = source
      screen.previewOpen = true
    } catch (e) {
      console.error('Failed to generate PDF preview:', e)
    }
  }

  /** Shows the document as the screen holds it, saved or not; not while a field keeps it from
   *  being made. */
  async function previewPdf() {
    if (refuseNumbers() || refuseUnprintable()) return
    await showPreview(options.pdf.input())
  }

  /** The document's bytes and their Base64 text; none when it could not be drawn (that ends the
   *  download without a word). */
  async function drawDocument() {
    let documents, document
    try {
      documents = await documentLibrary()
      document = await options.pdf.build(documents)(options.pdf.input(), ...drawing)
    } catch {
      return null
    }
    return documents.documentBytes(document)
  }

  /** Draws the document and writes it where the user chooses, one download at a time. `before`
   *  runs first and may stop it; `written` runs once the file is written; `handled` takes a
   *  failure of either before the editor says it. */
  async function downloadPdf(steps: {
    before?: () => Promise<boolean>
    written?: (path: string, base64: string) => Promise<void>
    handled?: (e: unknown, path: string | null) => Promise<boolean>
  } = {}) {
    if (screen.downloading || refuseNumbers() || refuseUnprintable()) return
    screen.downloading = true
    try {
      if (steps.before && !(await steps.before())) return
      const drawn = await drawDocument()
      if (!drawn) return
      let path: string | null = null
      try {
        path = await saveDocumentFile(fileName(), drawn.bytes)
        if (!path) return
        await steps.written?.(path, drawn.base64)
      } catch (e) {
        if (await steps.handled?.(e, path)) return
        console.error('Failed to save PDF:', e)
        notification.error(pdfFailed(e))
      }
    } finally {
      screen.downloading = false
    }
  }

  /** Stores the screen's values with `saveStatus`: a new document is created, a stored one updated. */
  async function persist(saveStatus: string): Promise<void> {
    const records = itemRecords()
    const fields = { ...savedFields(saveStatus), ...options.store.fields() }
    if (screen.editMode && screen.id) {
      await options.store.update({ id: screen.id, ...fields, items: records })
    } else {
      screen.id = await options.store.create({ ...options.store.created(), ...fields }, records)
      screen.editMode = true
    }
    screen.savedSnapshot = snapshot()
  }

  /** A save that failed, logged and said; the screen keeps all input so that it can be corrected. */
  function sayFailedSave(e: unknown) {
    console.error(`Failed to save ${kind}:`, e)
    notification.error(saveFailed(e))
  }

  /** Saves with `saveStatus` and goes back to the list. `handled` takes a failure before the
   *  editor says it. */
  async function save(saveStatus: string, how: { needsChosenCustomer?: boolean; handled?: (e: unknown) => Promise<boolean> } = {}) {
    if (!options.userId() || screen.saving) return
    if (await refuseSave(how.needsChosenCustomer)) return
    screen.saving = true
    try {
      await persist(saveStatus)
      await options.push(names.list)
    } catch (e) {
      if (await how.handled?.(e)) return
      sayFailedSave(e)
    } finally {
      screen.saving = false
    }
  }

  /** What keeps the document from being saved: a quote's chosen customer, the customer's name
   *  (required like a customer's), and at least one item. */
  function saveRefusal(needsChosenCustomer: boolean): SaveRefusal | null {
    if (needsChosenCustomer && !customer.chosenCustomer.value?.id) return 'customer'
    if (customer.customerName.value.trim() === '') return 'name'
    if (items.value.length === 0) return 'items'
    if (!items.value.every(itemNumbersStorable)) return 'numbers'
    return null
  }

  /** Refuses to store or draw a document while an item field holds no number it can take (the
   *  line would count as 0): the first such field says why and takes the cursor. */
  function refuseNumbers(): boolean {
    if (items.value.every(itemNumbersStorable)) return false
    revealNumberProblem(document.querySelector('[data-editable]'))
    return true
  }

  /** Says why a save cannot run, or answers false when it can. A missing name and a number
   *  that cannot be stored are shown by their fields, as any unmet requirement is; the rest by
   *  a notification. */
  async function refuseSave(needsChosenCustomer = false): Promise<boolean> {
    const refusal = saveRefusal(needsChosenCustomer)
    if (refusal === null) return false
    if (refusal === 'numbers') return refuseNumbers()
    if (refusal === 'name') {
      customer.customerName.value = ''
      await nextTick()
      const input = document.querySelector<HTMLInputElement>('[data-editable] input[name="customerName"]')
      input?.dispatchEvent(new Event('change'))
      input?.scrollIntoView({ block: 'center' })
      input?.focus({ preventScroll: true })
    } else {
      notification.warning(t(refusal === 'customer' ? 'quote.failures.needs_customer' : `${kind}.failures.needs_items`))
    }
    return true
  }

  // Leaving with unsaved input asks first; so does opening another document on this screen.
  const leave = useLeaveGuard({ unsaved: unsavedChanges, signedIn: () => !!options.userId(), onUpdate: true })

  const fileName = () => `${names.label}_${form.number}.pdf`
  const failureText = (e: unknown) =>
    saveFailureText(e, { table: names.table, column: names.column, taken: (number) => t(`${kind}.failures.number_taken`, { number }), value: form.number })
  /** A failed save in a sentence of the interface's language, with the cause's own words. */
  const saveFailed = (e: unknown) => t(`${kind}.failures.save`, { error: failureText(e) })
  const pdfFailed = (e: unknown) => t('invoice.failures.pdf', { error: failureText(e) })

  return {
    form,
    screen,
    items,
    customer,
    totals,
    compact,
    current,
    stale,
    open,
    snapshot,
    unsavedChanges,
    itemRecords,
    savedFields,
    commonPdfInput,
    substitutePlaceholders,
    unprintable,
    showPreview,
    previewPdf,
    downloadPdf,
    persist,
    save,
    sayFailedSave,
    fileName,
    failureText,
    saveFailed,
    pdfFailed,
    saveRefusal,
    refuseSave,
    refuseNumbers,
    leave,
    back: () => void options.push(names.list),
    ...formatting,
    ...useEditorItems(items, () => screen.companyInfo?.tax_percentage),
  }
}

/** What the items card shows and changes: the items, their totals, the document's currency and
 *  the operations on the items. */
export type ItemsEditor = Pick<
  ReturnType<typeof useDocumentEditor>,
  'form' | 'items' | 'totals' | 'addItem' | 'removeItem' | 'toggleItemNotes' | 'recalculateItem' | 'applyProduct'
>
