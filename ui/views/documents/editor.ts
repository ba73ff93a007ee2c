// Pieces the invoice and the quote editor share: the header layout switch, the item list
// operations, saving a built document to a file and the texts of failed saves.
import { onScopeDispose, ref, type Ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { dialog, files } from '@/app/bridge'
import { formatCurrency } from '@/components/formatCurrency'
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
export function useDocumentFormatting(currency: Ref<string>) {
  const { t, locale } = useI18n()
  const formatDocumentDate = (text: string) => formatDate(text, locale.value)
  return {
    formatDocumentDate,
    money: (amount: number) => formatCurrency(amount, currency.value || 'EUR', locale.value),
    dateOrEmpty: (text: string) => (text ? formatDocumentDate(text) : ''),
    unitLabel: (unit: string) => t(`units.${unit}`),
    translate: (key: string) => t(key),
  }
}

export const PDF_FILTERS = [{ name: 'PDF', extensions: ['pdf'] }]

/** Asks where to save and writes the bytes there; false when the user cancelled. */
export async function saveDocumentFile(fileName: string, bytes: Uint8Array): Promise<boolean> {
  const path = await dialog.save({ defaultPath: fileName, filters: PDF_FILTERS })
  if (!path) return false
  await files.writeFile(path, bytes)
  return true
}

export function errorText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)
}

/** A failed save in words a user can act on: a number already taken is named as such. */
export function saveFailureText(
  e: unknown,
  numbered: { table: 'invoices' | 'quotes'; column: string; label: string; value: string },
): string {
  const text = errorText(e)
  if (text.includes(`UNIQUE constraint failed: ${numbered.table}.${numbered.column}`)) {
    return `${numbered.label} ${numbered.value} already exists`
  }
  return text
}

export const FIELD_CLASS =
  'block w-full rounded border border-outline bg-transparent px-3 py-2 text-sm text-on-surface outline-none focus:border-accent focus:ring-1 focus:ring-accent/20'
