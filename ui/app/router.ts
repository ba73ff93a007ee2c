import type { Component } from 'vue'
import { createRouter, createWebHistory, type RouteRecordRaw, type RouterHistory } from 'vue-router'
import { invoke } from './bridge'
import { useAuth, type SignedInUser } from '@/vault/useAuth'
import { readStoredUser } from '@/vault/storedUser'
import defer * as SetupView from '@/vault/SetupView.vue'
import defer * as AuthView from '@/vault/AuthView.vue'
import defer * as OnboardingView from '@/views/OnboardingView.vue'
import defer * as HomeView from '@/views/HomeView.vue'
import defer * as CustomersView from '@/views/CustomersView.vue'
import defer * as ProductsView from '@/views/ProductsView.vue'
import defer * as QuotesView from '@/views/QuotesView.vue'
import defer * as NewQuoteView from '@/views/NewQuoteView.vue'
import defer * as InvoicesView from '@/views/InvoicesView.vue'
import defer * as NewInvoiceView from '@/views/NewInvoiceView.vue'
import defer * as AnalysisDashboardView from '@/views/AnalysisDashboardView.vue'
import defer * as SettingsView from '@/views/SettingsView.vue'
import loadPdfLibrary from '@/pdf/pdfLibrary?library'
import { documentLibrary } from '@/pdf/documents'
import loadChartLibrary from '@/views/dashboard/chartLibrary?library'

declare module 'vue-router' {
  interface RouteMeta {
    requiresAuth?: boolean
    isSetup?: boolean
    isOnboarding?: boolean
  }
}

// Each screen's module is part of the one main module but runs only when a navigation first
// reaches that screen: the first screen paints without waiting for the code of all the others.
// (A dynamic import would add chunks to the embedded asset table.) The largest libraries travel
// as texts (tools/lazy-library.ts); a screen that uses one is shown once it has run, whole.
const screen =
  (module: { default: Component }, ...libraries: (() => Promise<unknown>)[]) =>
  async (): Promise<Component> => {
    await Promise.all(libraries.map((run) => run()))
    return module.default
  }

export const routes: RouteRecordRaw[] = [
  { path: '/setup', name: 'setup', component: screen(SetupView), meta: { requiresAuth: false, isSetup: true } },
  { path: '/auth', name: 'auth', component: screen(AuthView), meta: { requiresAuth: false } },
  {
    path: '/onboarding',
    name: 'onboarding',
    component: screen(OnboardingView),
    meta: { requiresAuth: false, isOnboarding: true },
  },
  { path: '/', name: 'home', component: screen(HomeView), meta: { requiresAuth: true } },
  { path: '/customers', name: 'customers', component: screen(CustomersView), meta: { requiresAuth: true } },
  { path: '/products', name: 'products', component: screen(ProductsView), meta: { requiresAuth: true } },
  { path: '/quotes', name: 'quotes', component: screen(QuotesView), meta: { requiresAuth: true } },
  { path: '/quotes/new', name: 'new-quote', component: screen(NewQuoteView, documentLibrary, loadPdfLibrary), meta: { requiresAuth: true } },
  { path: '/quotes/:id', name: 'edit-quote', component: screen(NewQuoteView, documentLibrary, loadPdfLibrary), meta: { requiresAuth: true } },
  { path: '/invoices', name: 'invoices', component: screen(InvoicesView), meta: { requiresAuth: true } },
  { path: '/invoices/new', name: 'new-invoice', component: screen(NewInvoiceView, documentLibrary, loadPdfLibrary), meta: { requiresAuth: true } },
  { path: '/invoices/:id', name: 'edit-invoice', component: screen(NewInvoiceView, documentLibrary, loadPdfLibrary), meta: { requiresAuth: true } },
  { path: '/analysis', name: 'analysis', component: screen(AnalysisDashboardView, loadChartLibrary), meta: { requiresAuth: true } },
  { path: '/settings', name: 'settings', component: screen(SettingsView), meta: { requiresAuth: true } },
]

const SIGN_IN_SCREENS = ['setup', 'onboarding', 'auth']

function clearSignIn() {
  localStorage.removeItem('isAuthenticated')
  localStorage.removeItem('user')
  useAuth().currentUser.value = null
}

export function createAppRouter(history: RouterHistory = createWebHistory()) {
  const router = createRouter({ history, routes })

  router.beforeEach(async (to) => {
    const { currentUser, checkVaultStatus } = useAuth()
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
        const status = await checkVaultStatus()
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
