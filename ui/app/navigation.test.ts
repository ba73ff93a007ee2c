import { describe, expect, it, vi } from 'vitest'
import { useSidebarState } from './useSidebarState'
import { indicatorIndex, isNavActive, navItems } from './navigation'

describe('sidebar width', () => {
  it('starts from the stored flag and stores every toggle', async () => {
    localStorage.setItem('sidebar-minimized', 'true')
    vi.resetModules()
    const fresh = (await import('./useSidebarState')).useSidebarState()
    expect(fresh.isMinimized.value).toBe(true)
    fresh.toggle()
    expect([fresh.isMinimized.value, localStorage.getItem('sidebar-minimized')]).toEqual([false, 'false'])
    const { isMinimized, toggle } = useSidebarState()
    const before = isMinimized.value
    toggle()
    expect(localStorage.getItem('sidebar-minimized')).toBe(String(!before))
  })
})

describe('navigation', () => {
  it.each([
    ['/', 'home', 0],
    ['/customers', 'customers', 3],
    ['/customers?highlight=4', 'customers', 3],
    ['/invoices', 'invoices', 1],
    ['/invoices/new', 'invoices', 1],
    ['/invoices/17', 'invoices', 1],
    ['/quotes/new', 'quotes', 2],
    ['/products', 'products', 4],
    ['/analysis', 'analysis', 4],
    ['/settings', 'settings', 4],
    ['/nowhere', null, 0],
  ])('path %s activates %s, indicator at %i', (path, active, index) => {
    const bare = path.split('?')[0]
    expect(navItems.filter((i) => isNavActive(i.path, bare)).map((i) => i.name)).toEqual(active ? [active] : [])
    expect(indicatorIndex(bare)).toBe(index)
  })
})
