import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, freshCore, mountView } from '@/test/mountView'

vi.mock('@/data', () => ({ listUsers: vi.fn(), getUser: vi.fn(), createUser: vi.fn() }))
vi.setConfig({ testTimeout: 30_000 })

afterEach(() => {
  localStorage.clear()
  document.body.innerHTML = ''
})

async function open(locale: string) {
  await freshCore()
  return mountView(() => import('./HomeView.vue'), '/', locale)
}

describe('HomeView', () => {
  it.each([
    ['en', JSON.stringify({ id: 1, name: 'Anna' }), 'Welcome, Anna'],
    ['de', JSON.stringify({ id: 1, name: 'Anna' }), 'Willkommen, Anna'],
    ['en', null, 'Welcome, User'],
    ['en', '{not json', 'Welcome, User'],
  ])('in %s with the stored user %s greets "%s"', async (locale, stored, title) => {
    if (stored !== null) localStorage.setItem('user', stored)
    const { wrapper } = await open(locale)
    expect(wrapper.find('h1').text()).toBe(title)
  })

  it('offers the three shortcuts in order and opens their screens', async () => {
    const { wrapper, path } = await open('en')
    const cards = wrapper.findAll('[data-to]')
    expect(cards.map((c) => c.text())).toEqual(['New InvoiceNew Invoice', 'New QuoteNew Quote', 'New CustomerAdd Customer'])
    for (const [i, target] of ['/invoices/new', '/quotes/new', '/customers'].entries()) {
      await cards[i].trigger('click')
      await flushPromises()
      expect(path()).toBe(target)
    }
  })
})
