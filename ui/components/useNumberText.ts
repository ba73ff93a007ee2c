// The text of a number field and the number it stands for. The field keeps what was typed while
// it is being edited and shows the stored number in the language's form otherwise; only typing
// changes the number, so showing a value never changes it. Text that is not a number makes the
// number NaN, which no save takes: the field says why (after it was left, or when a save asks).
import { computed, ref, watch } from 'vue'
import { useI18n } from 'vue-i18n'
import { MAX_DIGITS, formatLocalNumber, numberProblem, readLocalNumber, type NumberLimits, type NumberProblem } from './localNumber'

export interface NumberTextOptions {
  /** The number as stored: null for an empty field that may stay empty, NaN while unreadable. */
  value: () => number | null | undefined
  /** An empty field means no value (null) instead of 0. */
  allowEmpty: () => boolean
  emit: (value: number | null) => void
  limits: () => NumberLimits
}

export function useNumberText(options: NumberTextOptions) {
  const { t, locale } = useI18n()
  const show = (value: number | null | undefined) =>
    value === null || value === undefined || !Number.isFinite(value) ? '' : formatLocalNumber(value, locale.value)

  const text = ref(show(options.value()))
  // Whether the text shows the stored number rather than what was typed: a stored number is
  // read as it is, also one of more digits than a typed text may have.
  const shownValue = ref(true)
  // What this field last reported: a model that comes back with it is this field's own doing.
  let reported: { value: number | null } | null = null
  const revealed = ref(false)

  function showValue(value: number | null | undefined) {
    text.value = show(value)
    shownValue.value = true
  }

  const reading = computed(() => readLocalNumber(text.value, locale.value))
  const problem = computed<NumberProblem | null>(() => {
    if (shownValue.value) return numberProblem(options.value(), options.limits())
    const r = reading.value
    if (r.kind === 'unreadable' || r.kind === 'too_long') return r.kind
    if (r.kind === 'empty') return null
    return numberProblem(r.value, options.limits())
  })
  const message = computed(() => {
    const { min = -Infinity, max = Infinity } = options.limits()
    const shown = (n: number) => formatLocalNumber(n, locale.value)
    switch (problem.value) {
      case 'unreadable':
        return t('common.number.unreadable', { example: shown(1234.56) })
      case 'too_long':
        return t('common.number.too_long', { count: MAX_DIGITS })
      case 'below':
      case 'above':
        return t('common.number.range', { min: shown(min), max: shown(max) })
      default:
        return ''
    }
  })

  function valueOf(): number | null {
    const r = reading.value
    if (r.kind === 'number') return r.value
    if (r.kind === 'empty') return options.allowEmpty() ? null : 0
    return Number.NaN
  }

  function typed(next: string) {
    text.value = next
    shownValue.value = false
    const value = valueOf()
    reported = { value }
    options.emit(value)
  }

  /** The field was left (or changed): say what is wrong, or show the number in the language's
   *  form, an emptied field that means 0 as "0". */
  function settle() {
    revealed.value = true
    if (problem.value !== null || shownValue.value) return
    showValue(valueOf())
  }

  watch(options.value, (value) => {
    if (reported && Object.is(value ?? null, reported.value)) return
    reported = null
    showValue(value)
    revealed.value = false
  })
  // Another language shows the same number in its own form; unreadable text stays as typed.
  watch(locale, () => {
    const value = options.value()
    if (value === null || value === undefined || Number.isFinite(value)) showValue(value)
  })

  return {
    text,
    problem,
    message,
    /** Whether the field says what is wrong. */
    shown: computed(() => revealed.value && problem.value !== null),
    typed,
    settle,
  }
}
