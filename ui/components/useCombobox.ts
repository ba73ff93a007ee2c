// A text field with a list of choices under it, worked from the keyboard as a combobox: while the
// list is shown, ArrowDown and ArrowUp move the highlight (from none to the first entry, back to
// none above it), Enter picks the highlighted entry and Escape hides the list, each instead of the
// key's own action. Tab and Shift+Tab take the highlighted entry and then move on as usual, so that
// an entry the user has highlighted is never left behind without a word; with nothing highlighted
// they only hide the list. Focus stays in the field throughout: the highlighted entry reaches
// assistive technology through aria-activedescendant.
import { computed, nextTick, ref, watch } from 'vue'

export interface ComboboxOptions {
  /** How many entries the list holds. */
  count: () => number
  /** Whether the list is shown now. */
  shown: () => boolean
  pick: (index: number) => void
  hide: () => void
}

let made = 0

export function useCombobox(options: ComboboxOptions) {
  const id = `combobox-${++made}`
  const listId = `${id}-list`
  const highlighted = ref(-1)
  const optionId = (index: number) => `${id}-option-${index}`

  const fieldAttrs = computed(() => {
    const shown = options.shown()
    return {
      role: 'combobox',
      'aria-autocomplete': 'list' as const,
      'aria-expanded': shown ? ('true' as const) : ('false' as const),
      'aria-controls': listId,
      'aria-activedescendant': shown && highlighted.value >= 0 ? optionId(highlighted.value) : undefined,
    }
  })

  function take(): boolean {
    const index = highlighted.value
    if (index < 0 || index >= options.count()) return false
    options.pick(index)
    return true
  }

  function onKeydown(e: KeyboardEvent) {
    if (!options.shown() || e.isComposing || e.altKey || e.ctrlKey || e.metaKey) return
    const last = options.count() - 1
    switch (e.key) {
      case 'ArrowDown':
        e.preventDefault()
        highlighted.value = Math.min(highlighted.value + 1, last)
        break
      case 'ArrowUp':
        e.preventDefault()
        highlighted.value = Math.max(highlighted.value - 1, -1)
        break
      case 'Enter':
        e.preventDefault()
        take()
        break
      case 'Escape':
        // Handled here, so that a dialog around the field stays open.
        e.preventDefault()
        options.hide()
        break
      case 'Tab':
        if (!take()) options.hide()
        break
    }
  }

  // A long list scrolls to keep the highlighted entry in sight.
  watch(highlighted, async (index) => {
    if (index < 0) return
    await nextTick()
    document.getElementById(optionId(index))?.scrollIntoView?.({ block: 'nearest' })
  })

  return { highlighted, listId, optionId, fieldAttrs, onKeydown }
}
