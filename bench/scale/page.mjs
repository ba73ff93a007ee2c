// What the benchmark does inside the page, the same in Chromium and in the real window: each
// action starts with the click or keystroke a user makes and ends at the first animation frame
// in which its rows are on the screen. Times are read with performance.now() in the page.
export const PAGE_LIB = String.raw`
window.__bench ??= (() => {
  const $ = (s) => document.querySelector(s)
  const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()))
  async function until(test, limit = 120000) {
    const t0 = performance.now()
    for (;;) {
      const v = test()
      if (v) return v
      if (performance.now() - t0 > limit) throw new Error('timed out waiting in the page')
      await frame()
    }
  }
  const firstRow = (view) =>
    $('[data-view="' + view + '"] tr[data-row="data"]') ||
    $('[data-view="' + view + '"] [data-layout="cards"] [data-invoice-card], [data-view="' + view + '"] [data-layout="cards"] [data-quote-card], ' +
      '[data-view="' + view + '"] [data-layout="cards"] [data-customer-card], [data-view="' + view + '"] [data-layout="cards"] [data-product-card]')
  return {
    until,
    /** Ready when the navigation is on the screen. */
    ready: () => until(() => $('[data-nav="home"]')),
    /** Scrolls the screen to its end and waits for the next page of the list, if any. */
    async scrollDown() {
      const main = $('[data-main]')
      const more = $('[data-load-more]')
      if (!more) return false
      // The rows read so far: the list draws only those near the view.
      const count = () => Number($('[data-view] [data-rows]')?.dataset.rows ?? 0)
      const before = count()
      // Rows drawn at the end may be taller than the estimate they replace and push the end out
      // of reach again: the user's drag to the end is made again until the next page is in (not
      // until the list stops asking, which it does not while the end is held in view).
      await until(() => {
        if (!$('[data-load-more]') || count() > before) return true
        main.scrollTop = main.scrollHeight
        return false
      }, 60000).catch(() => null)
      return true
    },
    /** Scrolls the screen to a fraction of its height and waits for the rows drawn there. */
    async scrollTo(fraction) {
      const main = $('[data-main]')
      main.scrollTop = (main.scrollHeight - main.clientHeight) * fraction
      await frame()
      await frame()
      return { drawn: document.querySelectorAll('[data-view] [data-index]').length, loaded: Number($('[data-view] [data-rows]')?.dataset.rows ?? 0) }
    },
    /** To another screen by its navigation entry, without timing. */
    async visit(nav, view) {
      const link = await until(() => $('[data-nav="' + nav + '"]'))
      link.click()
      await until(() => $('[data-view="' + view + '"]'))
      return true
    },
    /** From the click on a navigation entry to the first rows of its list. */
    async openList(nav, view) {
      await until(() => $('[data-nav="' + nav + '"]'))
      const t0 = performance.now()
      $('[data-nav="' + nav + '"]').click()
      await until(() => firstRow(view))
      return performance.now() - t0
    },
    /** From the keystroke that completes a query to its results, less the 200 ms of quiet the
     *  box waits for before it searches. */
    async search(text) {
      const input = await until(() => $('[data-search-input]'))
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
      await until(() => !$('[data-search-panel]'))
      input.focus()
      input.value = text
      const t0 = performance.now()
      input.dispatchEvent(new Event('input'))
      await until(() => {
        const p = $('[data-search-panel]')
        return p && !p.querySelector('[data-search-loading]') && (p.querySelector('[data-result]') || p.querySelector('[data-search-empty]'))
      })
      const ms = performance.now() - t0 - 200
      const count = document.querySelectorAll('[data-search-panel] [data-result]').length
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
      return { ms, count }
    },
    /** From the click on the nth row of the list to the editor showing the document's items. */
    async openDocument(view, editor, nth) {
      await until(() => firstRow(view))
      const rows = document.querySelectorAll('[data-view="' + view + '"] tr[data-row="data"], [data-view="' + view + '"] [data-layout="cards"] [data-invoice-card], [data-view="' + view + '"] [data-layout="cards"] [data-quote-card]')
      const row = rows[Math.min(nth, rows.length - 1)]
      const t0 = performance.now()
      row.click()
      await until(() => $('[data-view="' + editor + '"] [data-status-badge]') && $('[data-view="' + editor + '"] [data-item], [data-view="' + editor + '"] [data-readonly-item]'))
      return performance.now() - t0
    },
    /** Opens the open document's preview, waits for its page to be drawn, and closes it. */
    async preview() {
      // A narrow window offers it in the editor's menu, as its first entry.
      const button = await until(() => $('[data-preview]') || $('[data-view] [aria-haspopup="menu"]'))
      button.click()
      if (!button.matches('[data-preview]')) (await until(() => $('[role="menuitem"]'))).click()
      await until(() => $('[data-pdf-page-box] canvas'))
      $('[data-pdf-close]').click()
      await until(() => !$('[data-pdf-page-box]') || !$('[data-pdf-page-box]').offsetParent)
      return true
    },
    /** From the confirmation of a delete to the row leaving the invoices list. */
    async deleteInvoice() {
      await until(() => firstRow('InvoicesView'))
      const button = await until(() => $('[data-view="InvoicesView"] [data-invoice-id] [data-action="delete"]'))
      const id = Number(button.closest('[data-invoice-id]').getAttribute('data-invoice-id'))
      button.click()
      const confirm = await until(() => [...document.querySelectorAll('[data-dialog-panel]')].map((p) => p.querySelector('[data-dialog-confirm]')).find(Boolean))
      const t0 = performance.now()
      confirm.click()
      await until(() => !$('[data-view="InvoicesView"] [data-invoice-id="' + id + '"]'))
      return { ms: performance.now() - t0, id }
    },
    /** From the choice of a range to its figures. */
    async dashboard(range) {
      const select = await until(() => !$('[data-loading]') && $('[data-stats]') && $('[data-range]'))
      if (select.value === range) return null
      const before = $('[data-stats]')
      select.value = range
      const t0 = performance.now()
      select.dispatchEvent(new Event('change'))
      await until(() => !$('[data-loading]') && $('[data-stats]') && $('[data-stats]') !== before)
      return performance.now() - t0
    },
  }
})()
`

/** The body of an async function: runs `call` (an expression on __bench) after the library. */
export function pageCall(call) {
  return `${PAGE_LIB}; return await window.__bench.${call}`
}
