/** Shows the first number field under `root` whose text cannot be stored, with its message, and
 *  puts the cursor there; false when there is none. A save refused for its numbers calls it. */
export function revealNumberProblem(root: ParentNode | null | undefined): boolean {
  const input = root?.querySelector<HTMLInputElement>('[data-number-field][data-problem] input')
  if (!input) return false
  input.dispatchEvent(new Event('change', { bubbles: true }))
  input.scrollIntoView?.({ block: 'center' })
  input.focus({ preventScroll: true })
  return true
}
