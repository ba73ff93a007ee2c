import { afterEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { i18n } from '@/i18n'
import PdfPreviewDialog from './PdfPreviewDialog.vue'

const pdf = vi.hoisted(() => ({ pages: 1, loads: 0, destroyed: 0 }))
vi.mock('pdfjs-dist', () => ({
  getDocument: () => {
    pdf.loads++
    return { promise: Promise.resolve({ numPages: pdf.pages }), destroy: async () => void pdf.destroyed++ }
  },
}))
vi.mock('@tato30/vue-pdf/minimal', () => ({
  VuePDF: defineComponent({ props: ['pdf', 'page', 'scale'], setup: (p) => () => h('canvas', { 'data-rendered-page': p.page }) }),
}))
vi.mock('./pdfWorker', () => ({ installPdfWorker: () => {} }))

const SOURCE = 'data:application/pdf;filename=generated.pdf;base64,JVBERi0xLjM='

async function open(pages: number, source = SOURCE) {
  pdf.pages = pages
  const wrapper = mount(PdfPreviewDialog, {
    props: { open: true, pdfSource: source },
    global: { plugins: [i18n] },
    attachTo: document.body,
  })
  await flushPromises()
  return wrapper
}
const q = (sel: string) => document.body.querySelector<HTMLElement>(sel)
const click = async (sel: string) => {
  q(sel)!.click()
  await flushPromises()
}
const zoom = () => q('[data-pdf-zoom]')!.textContent

afterEach(() => {
  document.body.innerHTML = ''
})

describe('PdfPreviewDialog', () => {
  test('zoom steps up to 150 % and down to 50 %, fit width returns to 100 %', async () => {
    await open(1)
    expect(zoom()).toBe('100%')
    await click('[data-pdf-zoom-in]')
    expect(zoom()).toBe('125%')
    await click('[data-pdf-zoom-in]')
    expect(zoom()).toBe('150%')
    expect((q('[data-pdf-zoom-in]') as HTMLButtonElement).disabled).toBe(true)
    await click('[data-pdf-fit]')
    expect(zoom()).toBe('100%')
    await click('[data-pdf-zoom-out]')
    expect(zoom()).toBe('75%')
    await click('[data-pdf-zoom-out]')
    expect(zoom()).toBe('50%')
    expect((q('[data-pdf-zoom-out]') as HTMLButtonElement).disabled).toBe(true)
    expect(q('[data-pdf-page-box]')!.style.transform).toBe('scale(0.5)')
  })

  test('pages: none for one page; three pages step within their ends', async () => {
    await open(1)
    expect(q('[data-pdf-paging]')).toBeNull()
    document.body.innerHTML = ''
    await open(3)
    expect(q('[data-pdf-page]')!.textContent).toBe('1 / 3')
    expect((q('[data-pdf-prev]') as HTMLButtonElement).disabled).toBe(true)
    await click('[data-pdf-next]')
    await click('[data-pdf-next]')
    expect(q('[data-pdf-page]')!.textContent).toBe('3 / 3')
    expect((q('[data-pdf-next]') as HTMLButtonElement).disabled).toBe(true)
    expect(q('[data-rendered-page]')!.dataset.renderedPage).toBe('3')
  })

  test('reopening or a new source starts again on page 1 at 100 %', async () => {
    const wrapper = await open(3)
    await click('[data-pdf-next]')
    await click('[data-pdf-zoom-in]')
    await click('[data-pdf-zoom-in]')
    await wrapper.setProps({ open: false })
    await wrapper.setProps({ open: true })
    await flushPromises()
    expect(q('[data-pdf-page]')!.textContent).toBe('1 / 3')
    expect(zoom()).toBe('100%')
    await click('[data-pdf-next]')
    await wrapper.setProps({ pdfSource: SOURCE.replace('JVBER', 'JVBEX') })
    await flushPromises()
    expect(q('[data-pdf-page]')!.textContent).toBe('1 / 3')
    expect(pdf.destroyed).toBeGreaterThan(0)
  })

  test('a closed dialog holds no document; opening it again loads the same source anew', async () => {
    pdf.loads = 0
    pdf.destroyed = 0
    const wrapper = await open(2)
    expect([pdf.loads, pdf.destroyed]).toEqual([1, 0])
    const canvas = q('[data-pdf-page-box] canvas') as HTMLCanvasElement
    Object.assign(canvas, { width: 595, height: 842 })
    await wrapper.setProps({ open: false })
    await flushPromises()
    expect([pdf.loads, pdf.destroyed]).toEqual([1, 1])
    // its drawn page too: the canvas gives its pixels back at once
    expect([canvas.width, canvas.height]).toEqual([0, 0])
    await wrapper.setProps({ pdfSource: SOURCE.replace('JVBER', 'JVBEX') })
    await flushPromises()
    expect(pdf.loads).toBe(1)
    await wrapper.setProps({ open: true })
    await flushPromises()
    expect([pdf.loads, pdf.destroyed]).toEqual([2, 1])
    expect(q('[data-pdf-page]')!.textContent).toBe('1 / 2')
    wrapper.unmount()
    expect(pdf.destroyed).toBe(2)
  })

  test('shows the loading text until a document has loaded', async () => {
    await open(1, '')
    expect(q('[data-pdf-loading]')!.textContent).toContain('Loading...')
    expect(q('[data-rendered-page]')).toBeNull()
  })

  test('Escape closes only while open; Download asks the parent and stays open', async () => {
    const wrapper = await open(1)
    await click('[data-pdf-download]')
    expect(wrapper.emitted('download')).toHaveLength(1)
    expect(wrapper.emitted('update:open')).toBeUndefined()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(wrapper.emitted('update:open')).toEqual([[false]])
    await click('[data-dialog-scrim]')
    await click('[data-pdf-close]')
    expect(wrapper.emitted('update:open')).toHaveLength(3)
    await wrapper.setProps({ open: false })
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    const closes = wrapper.emitted('update:open')!
    expect(closes).toHaveLength(3)
    wrapper.unmount()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(closes).toHaveLength(3)
  })
})
