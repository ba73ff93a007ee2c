import type { Component } from 'vue'
import { createRouter, createWebHistory, START_LOCATION, type RouteRecordRaw, type RouterHistory } from 'vue-router'
import { invoke } from '@/bridge/bridge'
import { useAuth, type SignedInUser } from '@/vault/useAuth'
import { readStoredUser } from '@/vault/storedUser'
import defer * as SetupView from '@/vault/SetupView.vue'
import defer * as AuthView from '@/vault/AuthView.vue'
import loadPdfLibrary from '@/components/pdfLibrary?library'
import { documentLibrary } from '@/pdf/documents'
import loadChartLibrary from '@/views/dashboard/chartLibrary?library'

declare module 'vue-router' {
  interface RouteMeta {
    requiresAuth?: boolean
    isSetup?: boolean
    isOnboarding?: boolean
  }
}

// The first screens (sign-in) are part of the one main module and run only when a navigation
// first reaches them. The others travel inside it as packed texts (tools/folded-chunks.ts), so the
// first screen paints without the page first reading all of their code. The largest libraries
// travel as texts too (tools/lazy-library.ts); a screen that uses one is shown once it has run,
// whole.
type ScreenModule = { default: Component }
const screen =
  (module: ScreenModule | (() => Promise<ScreenModule>), ...libraries: (() => Promise<unknown>)[]) =>
  async (): Promise<Component> => {
    const [loaded] = await Promise.all([typeof module === 'function' ? module() : module, ...libraries.map((run) => run())])
    return loaded.default
  }
const NewQuoteView = () => import('@/views/NewQuoteView.vue')
const NewInvoiceView = () => import('@/views/NewInvoiceView.vue')

export const routes: RouteRecordRaw[] = [
  { path: '/setup', name: 'setup', component: screen(SetupView), meta: { requiresAuth: false, isSetup: true } },
  { path: '/auth', name: 'auth', component: screen(AuthView), meta: { requiresAuth: false } },
  {
    path: '/onboarding',
    name: 'onboarding',
    component: screen(() => import('@/views/OnboardingView.vue')),
    meta: { requiresAuth: false, isOnboarding: true },
  },
  { path: '/', name: 'home', component: screen(() => import('@/views/HomeView.vue')), meta: { requiresAuth: true } },
  { path: '/customers', name: 'customers', component: screen(() => import('@/views/CustomersView.vue')), meta: { requiresAuth: true } },
  { path: '/products', name: 'products', component: screen(() => import('@/views/ProductsView.vue')), meta: { requiresAuth: true } },
  { path: '/quotes', name: 'quotes', component: screen(() => import('@/views/QuotesView.vue')), meta: { requiresAuth: true } },
  { path: '/quotes/new', name: 'new-quote', component: screen(NewQuoteView, documentLibrary, loadPdfLibrary), meta: { requiresAuth: true } },
  { path: '/quotes/:id', name: 'edit-quote', component: screen(NewQuoteView, documentLibrary, loadPdfLibrary), meta: { requiresAuth: true } },
  { path: '/invoices', name: 'invoices', component: screen(() => import('@/views/InvoicesView.vue')), meta: { requiresAuth: true } },
  { path: '/invoices/new', name: 'new-invoice', component: screen(NewInvoiceView, documentLibrary, loadPdfLibrary), meta: { requiresAuth: true } },
  { path: '/invoices/:id', name: 'edit-invoice', component: screen(NewInvoiceView, documentLibrary, loadPdfLibrary), meta: { requiresAuth: true } },
  { path: '/analysis', name: 'analysis', component: screen(() => import('@/views/AnalysisDashboardView.vue'), loadChartLibrary), meta: { requiresAuth: true } },
  { path: '/settings', name: 'settings', component: screen(() => import('@/views/SettingsView.vue')), meta: { requiresAuth: true } },
]

const SIGN_IN_SCREENS = ['setup', 'onboarding', 'auth']

function clearSignIn() {
  localStorage.removeItem('isAuthenticated')
  localStorage.removeItem('user')
  useAuth().currentUser.value = null
}

export function createAppRouter(history: RouterHistory = createWebHistory()) {
  const router = createRouter({ history, routes })

  router.beforeEach(async (to, from) => {
    const { currentUser, checkKeyFiles, checkVaultStatus, takeEarlyKeyFiles } = useAuth()
    // The key files asked for while the page started answer its first navigation only.
    const early = from === START_LOCATION ? takeEarlyKeyFiles() : null
    const requiresAuth = to.meta.requiresAuth === true
    const name = typeof to.name === 'string' ? to.name : undefined
    let signedIn = localStorage.getItem('isAuthenticated') === 'true'

    // The data key lives only in the core's process: a stored flag alone proves nothing.
    if (signedIn && requiresAuth) {
      try {
        if (!(await invoke<boolean>('is_vault_unlocked'))) {
          console.log('Vault is locked but localStorage says authenticated - clearing auth state')
          clearSignIn()
          signedIn = false
        }
      } catch (e) {
        console.error('Failed to check vault lock status:', e)
        clearSignIn()
        signedIn = false
      }
    }

    if (signedIn && currentUser.value === null) {
      try {
        const stored = readStoredUser()
        if (stored) currentUser.value = stored as SignedInUser
      } catch (e) {
        // An unreadable stored user cannot be restored: treat the session as signed out.
        console.error('Failed to read the stored user:', e)
        clearSignIn()
        signedIn = false
      }
    }

    if (!name || !SIGN_IN_SCREENS.includes(name)) {
      try {
        // Signed out, a protected screen becomes the unlock or the set-up screen, which the key
        // files alone decide: those screens read the unlock settings themselves.
        const status = requiresAuth && !signedIn ? await (early ?? checkKeyFiles()) : await checkVaultStatus()
        if (status.oldKeyExists && !status.exists) return { name: 'setup' }
        if (!status.exists && !status.oldKeyExists && requiresAuth) return { name: 'auth' }
      } catch (e) {
        console.error('Vault check failed in router guard:', e)
        if (requiresAuth) return { name: 'auth' }
      }
    }

    if (signedIn && name === 'onboarding') return { name: 'home' }
    if (signedIn && name === 'setup') {
      // A signed-in user with only an old key file is sent here from every other screen;
      // sending them home again would redirect forever.
      const needsSetup = await checkVaultStatus().then(
        (s) => s.oldKeyExists && !s.exists,
        () => false,
      )
      if (!needsSetup) return { name: 'home' }
    }

    if (requiresAuth && !signedIn) return { name: 'auth' }
    if (name === 'auth' && signedIn) return { name: 'home' }
    return true
  })

  return router
}
export const router = createAppRouter()
