// The state and the steps the invoice and the quote editor share. The document's own values are
// one form and the screen's flags another, each made afresh from its defaults function whenever
// another document opens; beside them the customer, the items and their totals, the snapshot
// that tells unsaved changes, and the parts of the document both kinds fill alike.
import { computed, nextTick, reactive, ref } from 'vue'
import type { RouteLocationNormalizedLoaded } from 'vue-router'
import { useI18n } from 'vue-i18n'
import { rawMessage } from '@/i18n'
import { useNotification } from '@/components/useNotification'
import { useLeaveGuard } from '../unsaved/useLeaveGuard'
import type { CompanyInfo } from '@/data'
import { useDocumentCustomer, type StoredCustomerCopy } from './customer'
import { todayText } from './dates'
import { saveFailureText, useDocumentFormatting, useEditorItems, useEditorStart, useIsCompact } from './editor'
import { revealNumberProblem } from '@/components/numberProblems'
import { editorItemFromStored, itemNumbersStorable, itemRecord, pdfLineItem, type EditorItem } from './items'
import { computeTotals } from './totals'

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

export function useDocumentEditor<F extends DocumentForm, S extends EditorScreen, D extends StoredDocument>(options: {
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

  /** The placeholder values both kinds fill alike. */
  function commonPlaceholders() {
    return {
      customerName: customer.customerName.value,
      customerCompany: customer.chosenCustomer.value?.company_name ?? '',
      contactPerson: screen.companyInfo?.contact_person,
      companyName: screen.companyInfo?.company_name,
      totalAmount: formatting.money(totals.value.grossTotal),
      netAmount: formatting.money(totals.value.netTotal),
    }
  }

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

  // The document last drawn for the preview and the input it was drawn from: opened again with
  // nothing changed, the preview shows it again instead of drawing the same document anew.
  let lastPreview: { input: string; source: string } | null = null
  async function showPreview<I>(input: I, generate: (input: I) => Promise<string>) {
    try {
      const key = JSON.stringify(input, (_k, v: unknown) => (v instanceof Map ? [...v] : v))
      const source = lastPreview?.input === key ? lastPreview.source : await generate(input)
      lastPreview = { input: key, source }
      screen.previewSource = source
      screen.previewOpen = true
    } catch (e) {
      console.error('Failed to generate PDF preview:', e)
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
    commonPlaceholders,
    commonPdfInput,
    showPreview,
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
