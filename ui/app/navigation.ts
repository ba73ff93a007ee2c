import type { Component } from 'vue'
import Box24Regular from '@vicons/fluent/es/Box24Regular'
import ClipboardTaskListLtr24Filled from '@vicons/fluent/es/ClipboardTaskListLtr24Filled'
import ClipboardTaskListLtr24Regular from '@vicons/fluent/es/ClipboardTaskListLtr24Regular'
import DataBarVertical24Regular from '@vicons/fluent/es/DataBarVertical24Regular'
import Document24Filled from '@vicons/fluent/es/Document24Filled'
import Document24Regular from '@vicons/fluent/es/Document24Regular'
import Home24Filled from '@vicons/fluent/es/Home24Filled'
import Home24Regular from '@vicons/fluent/es/Home24Regular'
import People24Filled from '@vicons/fluent/es/People24Filled'
import People24Regular from '@vicons/fluent/es/People24Regular'
import Settings24Regular from '@vicons/fluent/es/Settings24Regular'

export interface NavItem {
  /** Also the catalog key under "nav." */
  name: string
  path: string
  icon: Component
  activeIcon?: Component
}

export const navItems: NavItem[] = [
  { name: 'home', path: '/', icon: Home24Regular, activeIcon: Home24Filled },
  { name: 'customers', path: '/customers', icon: People24Regular, activeIcon: People24Filled },
  { name: 'products', path: '/products', icon: Box24Regular },
  { name: 'quotes', path: '/quotes', icon: ClipboardTaskListLtr24Regular, activeIcon: ClipboardTaskListLtr24Filled },
  { name: 'invoices', path: '/invoices', icon: Document24Regular, activeIcon: Document24Filled },
  { name: 'analysis', path: '/analysis', icon: DataBarVertical24Regular },
  { name: 'settings', path: '/settings', icon: Settings24Regular },
]

const byName = (name: string) => navItems.find((i) => i.name === name)!
export const tabItems: NavItem[] = ['home', 'invoices', 'quotes', 'customers'].map(byName)
export const moreItems: NavItem[] = ['products', 'analysis', 'settings'].map(byName)

export function isNavActive(itemPath: string, currentPath: string): boolean {
  return itemPath === '/' ? currentPath === '/' : currentPath.startsWith(itemPath)
}

/** Position of the tab bar's indicator: the first active tab, else 4 for the More sheet. */
export function indicatorIndex(currentPath: string): number {
  const tab = tabItems.findIndex((i) => isNavActive(i.path, currentPath))
  if (tab >= 0) return tab
  return moreItems.some((i) => isNavActive(i.path, currentPath)) ? 4 : 0
}
