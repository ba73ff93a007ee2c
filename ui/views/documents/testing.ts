// Stand-ins the invoice and the quote editor tests share. Each is handed to vi.mock through a
// dynamic import, so the test and the mock see the same module:
// vi.mock('@/vault/useAuth', async () => (await import('./documents/testing')).authModule)
import { defineComponent, h, ref } from 'vue'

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
