import { createRouter, createWebHistory, type RouteRecordRaw, type RouterHistory } from 'vue-router'
import { invoke } from './bridge'
import { useAuth, type SignedInUser } from '@/vault/useAuth'
import { readStoredUser } from '@/vault/storedUser'
import SetupView from '@/vault/SetupView.vue'
import AuthView from '@/vault/AuthView.vue'
import OnboardingView from '@/views/OnboardingView.vue'
import HomeView from '@/views/HomeView.vue'
import CustomersView from '@/views/CustomersView.vue'
import ProductsView from '@/views/ProductsView.vue'
import QuotesView from '@/views/QuotesView.vue'
import NewQuoteView from '@/views/NewQuoteView.vue'
import InvoicesView from '@/views/InvoicesView.vue'
import NewInvoiceView from '@/views/NewInvoiceView.vue'
import AnalysisDashboardView from '@/views/AnalysisDashboardView.vue'
import SettingsView from '@/views/SettingsView.vue'

declare module 'vue-router' {
  interface RouteMeta {
    requiresAuth?: boolean
    isSetup?: boolean
    isOnboarding?: boolean
  }
}

// Screens are imported eagerly: lazy routes would add chunks to the embedded asset table.
export const routes: RouteRecordRaw[] = [
  { path: '/setup', name: 'setup', component: SetupView, meta: { requiresAuth: false, isSetup: true } },
  { path: '/auth', name: 'auth', component: AuthView, meta: { requiresAuth: false } },
  {
    path: '/onboarding',
    name: 'onboarding',
    component: OnboardingView,
    meta: { requiresAuth: false, isOnboarding: true },
  },
  { path: '/', name: 'home', component: HomeView, meta: { requiresAuth: true } },
  { path: '/customers', name: 'customers', component: CustomersView, meta: { requiresAuth: true } },
  { path: '/products', name: 'products', component: ProductsView, meta: { requiresAuth: true } },
  { path: '/quotes', name: 'quotes', component: QuotesView, meta: { requiresAuth: true } },
  { path: '/quotes/new', name: 'new-quote', component: NewQuoteView, meta: { requiresAuth: true } },
  { path: '/quotes/:id', name: 'edit-quote', component: NewQuoteView, meta: { requiresAuth: true } },
  { path: '/invoices', name: 'invoices', component: InvoicesView, meta: { requiresAuth: true } },
  { path: '/invoices/new', name: 'new-invoice', component: NewInvoiceView, meta: { requiresAuth: true } },
  { path: '/invoices/:id', name: 'edit-invoice', component: NewInvoiceView, meta: { requiresAuth: true } },
  { path: '/analysis', name: 'analysis', component: AnalysisDashboardView, meta: { requiresAuth: true } },
  { path: '/settings', name: 'settings', component: SettingsView, meta: { requiresAuth: true } },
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
