// Stand-ins the invoice and the quote editor tests share. Each is handed to vi.mock through a
// dynamic import, so the test and the mock see the same module:
// vi.mock('@/vault/useAuth', async () => (await import('@/test/documentEditor')).authModule)
import { defineComponent, h, ref } from 'vue'
import type { mount } from '@vue/test-utils'
import { recordingTransport } from '@/test/recordingTransport'

type Mounted = ReturnType<typeof mount>

/** Whoever the test signs in; the editor reads it when it starts. */
export const auth = { user: null as unknown }
const currentUser = ref(null)
export const authModule = {
  useAuth: () => {
    currentUser.value = auth.user as never
    return { currentUser }
  },
}

/** The preview dialog reduced to what the editors use: its source and its download button. */
export const pdfPreviewDialogModule = {
  default: defineComponent({
    props: ['open', 'pdfSource', 'title'],
    emits: ['download', 'update:open'],
    setup: (props, { emit }) => () =>
      props.open ? h('div', { 'data-preview-dialog': props.pdfSource }, [h('button', { 'data-preview-download': '', onClick: () => emit('download') })]) : null,
  }),
}

/** A core whose save dialog answers /save/<suggested name> and whose file writes succeed. */
export const savingBridge = () =>
  recordingTransport({
    'bridge:dialog.save': (args: Record<string, unknown>) => `/save/${args.defaultPath}`,
    'bridge:fs.write_file': null,
  })

export async function fill(wrapper: Mounted, name: string, text: string) {
  await wrapper.find(`[name="${name}"]`).setValue(text)
}

/** Adds an item row and types into its fields (the description through the product suggestions). */
export async function addItem(wrapper: Mounted, fields: Record<string, string>) {
  await wrapper.find('[data-add-item]').trigger('click')
  const row = wrapper.findAll('[data-item]').at(-1)!
  for (const [field, text] of Object.entries(fields)) {
    if (field === 'description') await row.find('[data-product-suggestions] input').setValue(text)
    else await row.find(`[data-field="${field}"]`).setValue(text)
  }
}

/** Currency texts hold no-break spaces. */
export const plain = (text: string) => text.replace(/\s/g, ' ')
