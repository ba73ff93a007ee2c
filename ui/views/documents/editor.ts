// Pieces the invoice and the quote editor share: the header layout switch, the item list
// operations, saving a built document to a file and the texts of failed saves.
import { onScopeDispose, ref, watch, type Ref } from 'vue'
import type { RouteLocationNormalizedLoaded } from 'vue-router'
import { useI18n } from 'vue-i18n'
import { dialog, errorText, files } from '@/app/bridge'
import { getCompanyInfo, type CompanyInfo } from '@/data'
import { formatCurrency } from '@/components/formatCurrency'
import { formatLocalNumber } from '@/components/localNumber'
import { formatDocumentDate as formatDate } from './dates'
import { applyProductToItem, newEditorItem, recalculate, renumber, type EditorItem, type ProductLike } from './items'

/** Below 1024 px the editors move their header actions into a menu. */
export function useIsCompact(): Ref<boolean> {
  const compact = ref(false)
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return compact
  const query = window.matchMedia('(max-width: 1023.98px)')
  compact.value = query.matches
  const onChange = (e: MediaQueryListEvent) => (compact.value = e.matches)
  query.addEventListener('change', onChange)
  onScopeDispose(() => query.removeEventListener('change', onChange))
  return compact
}

/** Starts an editor afresh whenever another document of its kind is opened (leaving the screen
 *  does not): the company's details and the stored document read at once, or, for a new one,
 *  the company's details first and then a new number with the company's default texts. A start
 *  overtaken by a later one stops where it is: `stale` tells. */
export function useEditorStart(start: {
  route: RouteLocationNormalizedLoaded
  pathPrefix: string
  kind: 'invoice' | 'quote'
  userId: () => number | null | undefined
  reset: () => void
  companyInfo: Ref<CompanyInfo | null>
  openStored: (id: number, mine: number) => Promise<void>
  nextNumber: (userId: number) => Promise<string>
  number: Ref<string>
  fillDefaults: (company: CompanyInfo | null) => void
}) {
  let generation = 0
  const current = () => generation
  const stale = (mine: number) => mine !== generation

  async function initialise() {
    const mine = ++generation
    start.reset()
    const userId = start.userId()
    if (!userId) return
    const company = getCompanyInfo(userId).then(
      (info) => {
        if (!stale(mine)) start.companyInfo.value = info
      },
      (e) => console.error('Failed to load company info:', e),
    )
    const id = start.route.params.id
    if (typeof id === 'string' && id !== 'new') {
      // A stored document needs nothing of the company's details to be shown. It opens after
      // this start's caller has finished setting up, as it did after the company's read.
      await Promise.all([company, Promise.resolve().then(() => start.openStored(Number(id), mine))])
      return
    }
    await company
    if (stale(mine)) return
    try {
      const number = await start.nextNumber(userId)
      if (stale(mine)) return
      start.number.value = number
    } catch (e) {
      console.error(`Failed to get next ${start.kind} number:`, e)
    }
    start.fillDefaults(start.companyInfo.value)
  }

  watch(
    () => start.route.fullPath,
    () => {
      if (start.route.path.startsWith(start.pathPrefix)) void initialise()
    },
    { immediate: true },
  )
  return { current, stale }
}

export function useEditorItems(items: Ref<EditorItem[]>, companyTaxRate: () => number | null | undefined) {
  return {
    addItem() {
      items.value.push(newEditorItem(items.value.length, companyTaxRate()))
    },
    removeItem(index: number) {
      items.value.splice(index, 1)
      renumber(items.value)
    },
    toggleItemNotes(index: number) {
      const item = items.value[index]
      if (item) item.notesExpanded = !item.notesExpanded
    },
    recalculateItem(index: number) {
      const item = items.value[index]
      if (item) recalculate(item)
    },
    applyProduct(index: number, product: ProductLike) {
      const item = items.value[index]
      if (item) applyProductToItem(item, product)
    },
  }
}

/** Dates, amounts and labels as the editor and its document show them, in the current language. */
export function useDocumentFormatting(currency: Readonly<Ref<string>>) {
  const { t, locale } = useI18n()
  const formatDocumentDate = (text: string) => formatDate(text, locale.value)
  return {
    formatDocumentDate,
    money: (amount: number) => formatCurrency(amount, currency.value || 'EUR', locale.value),
    /** A quantity or a rate in the language's form (1,5 in German). */
    plainNumber: (value: number) => formatLocalNumber(Number(value) || 0, locale.value),
    dateOrEmpty: (text: string) => (text ? formatDocumentDate(text) : ''),
    unitLabel: (unit: string) => t(`units.${unit}`),
    translate: (key: string) => t(key),
  }
}

export const PDF_FILTERS = [{ name: 'PDF', extensions: ['pdf'] }]

/** Asks where to save and writes the bytes there; the path, or null when the user cancelled. */
export async function saveDocumentFile(fileName: string, bytes: Uint8Array): Promise<string | null> {
  const path = await dialog.save({ defaultPath: fileName, filters: PDF_FILTERS })
  if (!path) return null
  await files.writeFile(path, bytes)
  return path
}

/** A failed save in words a user can act on: a number already taken is named as such. */
export function saveFailureText(
  e: unknown,
  numbered: { table: 'invoices' | 'quotes'; column: string; taken: (number: string) => string; value: string },
): string {
  const text = errorText(e)
  if (text.includes(`UNIQUE constraint failed: ${numbered.table}.${numbered.column}`)) return numbered.taken(numbered.value)
  return text
}

export const FIELD_CLASS =
  'block w-full rounded border border-outline bg-transparent px-3 py-2 text-sm text-on-surface outline-none focus:border-accent focus:ring-1 focus:ring-accent/20'
