// Stand-ins the invoice and the quote editor tests share. Each is handed to vi.mock through a
// dynamic import, so the test and the mock see the same module:
// vi.mock('@/vault/useAuth', async () => (await import('@/test/documentEditor')).authModule)
import { afterEach, beforeEach, vi } from 'vitest'
import { defineComponent, h, ref, type Component } from 'vue'
import type { mount } from '@vue/test-utils'
import type { RouteRecordRaw } from 'vue-router'
import { i18n } from '@/i18n'
import { notificationBus, type NotificationMessage } from '@/components/useNotification'
import { recordingTransport } from '@/test/recordingTransport'
import { mountRouted } from '@/test/mountRouted'

type Mounted = ReturnType<typeof mount>

/** The signed-in user's company as both editors' tests start from it; each adds its own
 *  defaults. */
export const COMPANY_BASE = {
  id: 1,
  user_id: 1,
  company_name: 'Dvořák Consulting',
  contact_person: null,
  tax_percentage: 19,
  iban: 'DE89370400440532013000',
}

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

/** What each editor test starts from: Ada signed in, the English catalog, the notifications it
 *  shows heard (in `notices`, emptied before each test) and the console's errors kept quiet; and
 *  what it leaves behind undone: real timers, the mocks restored, an empty page. */
export function prepareEditorTests(): { notices: NotificationMessage[] } {
  const notices: NotificationMessage[] = []
  const onNotice = (m: NotificationMessage) => notices.push(m)
  beforeEach(() => {
    auth.user = { id: 1, name: 'Ada Lovelace' }
    notices.length = 0
    notificationBus.on('notify', onNotice)
    i18n.global.locale.value = 'en'
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => {
    notificationBus.off('notify', onNotice)
    vi.useRealTimers()
    vi.restoreAllMocks()
    document.body.innerHTML = ''
  })
  return { notices }
}

/** Mounts an editor at `path` on its routes (its list, a new and a stored document) and the
 *  others it leads to. */
export function mountEditor(editor: Component, list: string, path: string, others: RouteRecordRaw[] = []) {
  return mountRouted(
    [
      { path: list, component: { template: '<div data-list />' } },
      { path: `${list}/new`, component: editor },
      { path: `${list}/:id`, component: editor },
      ...others,
    ],
    path,
  )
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
