// The interface shell in a real browser over the real core: layout per window width, navigation,
// themes and the window colour, reloads, fonts and the page's security policy.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, openPage, recordCspViolations, seedPasswordVault, seedStorage, startDevHost, until } from './harness.mjs'

const PASSWORD = 'secret1'
const USER = JSON.stringify({ id: 1, name: 'Ada' })

let host, browser
before(async () => {
  host = await startDevHost()
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await host?.stop()
})

const unlockCore = () => seedPasswordVault(host, PASSWORD)

async function open({ width = 1200, height = 800, colorScheme = 'light', storage = {}, path = '/' } = {}) {
  const opened = await openPage(browser, host, { width, height, colorScheme })
  await opened.context.addInitScript(recordCspViolations)
  const { page } = opened
  await seedStorage(page, storage)
  await settled(page, () => page.goto(host.url + path))
  await page.waitForSelector('[data-app-root][data-chrome]')
  return opened
}

const pathOf = (page) => new URL(page.url()).pathname
const windowCalls = () => host.call('bridge:devhost.window_calls')
const colours = async () => (await windowCalls()).filter((c) => c.method === 'set_background_color').map((c) => c.args.color)
const WINDOW_COLOUR = { light: '#ffffff', dark: '#191919' }

// Loads a page with `load` and waits until the router has shown a screen (after any redirect) and
// the page has themed itself and coloured the window to match.
async function settled(page, load) {
  const before = (await colours()).length
  await load()
  await page.waitForSelector('[data-main] > [data-view]')
  await page.waitForFunction(() => document.documentElement.hasAttribute('data-theme'))
  const theme = await page.evaluate(() => document.documentElement.dataset.theme)
  await until(async () => (await colours()).slice(before).includes(WINDOW_COLOUR[theme]), `the ${theme} window colour`)
}

describe('signed out', () => {
  test('starts on the interface with no chrome, no policy violation and nothing fetched elsewhere', async () => {
    const { page, problems, context } = await open()
    assert.match(pathOf(page), /^\/(auth|onboarding|setup)$/)
    assert.equal(await page.locator('[data-app-root]').getAttribute('data-chrome'), 'false')
    for (const sel of ['[data-sidebar]', '[data-tabbar]', '[data-sidebar-toggle]', '[data-reload]', '[data-view="SearchDropdown"]'])
      assert.equal(await page.locator(sel).count(), 0, sel)
    assert.equal(await page.locator('[data-topbar] [data-drag-region]').count(), 1)
    assert.deepEqual(await page.evaluate(() => window.__csp), [])
    assert.deepEqual(problems.pageErrors, [])
    assert.deepEqual(problems.consoleErrors.filter((e) => /Content Security Policy|Refused/.test(e)), [])
    assert.deepEqual(problems.foreignRequests, [])
    await context.close()
  })

  test('the top bar moves the window and a double click maximises it', async () => {
    const { page, context } = await open()
    const before = (await windowCalls()).length
    const bar = page.locator('[data-drag-region]')
    await bar.dispatchEvent('mousedown', { button: 0, detail: 1 })
    await bar.dblclick()
    const methods = async () => (await windowCalls()).slice(before).map((c) => c.method)
    await until(async () => (await methods()).includes('toggle_maximize'), 'the maximise call')
    assert.ok((await methods()).includes('start_dragging'), (await methods()).join())
    await context.close()
  })

  test('loads the fonts and the texture from the embedded assets', async () => {
    const { page, problems, context } = await open()
    const loaded = []
    page.on('response', (r) => /\.(woff2?|png)$/.test(new URL(r.url()).pathname) && loaded.push([r.url(), r.status()]))
    await settled(page, () => page.reload())
    await page.evaluate(() => document.fonts.ready)
    const families = await page.evaluate(async () => {
      await document.fonts.load('16px "DM Sans Variable"')
      await document.fonts.load('700 16px "Stack Sans Notch"')
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, ''))
    })
    assert.ok(families.includes('DM Sans Variable'), families.join())
    assert.ok(families.includes('Stack Sans Notch'), families.join())
    assert.ok(loaded.length >= 2, JSON.stringify(loaded))
    for (const [url, status] of loaded) {
      assert.ok(url.startsWith(host.url + '/assets/'), url)
      assert.equal(status, 200, url)
    }
    assert.ok(loaded.some(([u]) => u.endsWith('.png')), 'paper texture requested')
    assert.deepEqual(problems.foreignRequests, [])
    await context.close()
  })

  test('the theme follows the system from the first paint and live, and the window colour follows', async () => {
    const { page, context } = await open({ colorScheme: 'dark' })
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark')
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(25, 25, 25)')
    assert.equal((await colours()).at(-1), '#191919')
    // Before the interface sets the attribute, the stylesheet alone follows the system.
    const surface = (attr) =>
      page.evaluate((a) => {
        const root = document.documentElement
        const kept = root.getAttribute('data-theme')
        if (a === null) root.removeAttribute('data-theme')
        else root.setAttribute('data-theme', a)
        const value = getComputedStyle(root).getPropertyValue('--color-surface').trim()
        root.setAttribute('data-theme', kept)
        return value
      }, attr)
    assert.deepEqual([await surface(null), await surface('light'), await surface('dark')], ['#191919', '#fff', '#191919'])

    const before = (await colours()).length
    await page.emulateMedia({ colorScheme: 'light' })
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light')
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(255, 255, 255)')
    await page.emulateMedia({ colorScheme: 'dark' })
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark')
    await until(async () => (await colours()).length >= before + 2, 'two window colours')
    assert.deepEqual((await colours()).slice(before), ['#ffffff', '#191919'])
    await context.close()
  })

  test('a stored choice wins over the system, and the tokens take its values', async () => {
    const { page, context } = await open({ colorScheme: 'dark', storage: { 'theme-preference': 'light' } })
    const tokens = await page.evaluate(() => {
      const s = getComputedStyle(document.documentElement)
      return ['--color-surface', '--color-on-surface', '--color-accent', '--color-outline'].map((t) => s.getPropertyValue(t).trim())
    })
    assert.deepEqual(tokens, ['#fff', '#1a1a1a', '#2770ed', '#e3e2e0'])
    assert.equal((await colours()).at(-1), '#ffffff')
    // Tailwind's colour utilities resolve to our tokens, not to their own self-reference.
    const accent = await page.evaluate(() => {
      const probe = document.createElement('div')
      probe.className = 'bg-accent text-on-surface-variant'
      document.body.append(probe)
      const s = getComputedStyle(probe)
      return [s.backgroundColor, s.color]
    })
    assert.deepEqual(accent, ['rgb(39, 112, 237)', 'rgb(92, 92, 92)'])
    await page.evaluate(() => localStorage.setItem('theme-preference', 'dark'))
    await settled(page, () => page.reload())
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--color-surface').trim()), '#191919')
    await context.close()
  })
})

describe('signed in', () => {
  const signedIn = { isAuthenticated: 'true', user: USER }
  before(unlockCore)

  test('a wide window shows the sidebar with every entry and no tab bar', async () => {
    const { page, problems, context } = await open({ storage: signedIn, path: '/' })
    assert.equal(pathOf(page), '/')
    assert.equal(await page.locator('[data-tabbar]').count(), 0)
    // allInnerTexts does not wait: let the chrome render first.
    await page.locator('[data-sidebar] [data-nav]').first().waitFor()
    const labels = await page.locator('[data-sidebar] [data-nav]').allInnerTexts()
    assert.deepEqual(labels, ['Home', 'Customers', 'Products', 'Quotes', 'Invoices', 'Analysis', 'Settings'])
    assert.equal((await page.locator('[data-lock]').innerText()).trim(), 'Lock')
    assert.equal((await page.locator('[data-theme-toggle]').innerText()).trim(), 'Dark Mode')
    for (const sel of ['[data-sidebar-toggle]', '[data-reload]', '[data-view="SearchDropdown"]'])
      assert.equal(await page.locator(sel).count(), 1, sel)

    await page.locator('[data-nav="quotes"]').click()
    await page.waitForURL(/\/quotes$/)
    await page.goto(host.url + '/quotes/new')
    await page.waitForSelector('[data-nav="quotes"][data-active="true"]')
    assert.equal(await page.locator('[data-sidebar] [data-active="true"]').count(), 1)
    assert.deepEqual(await page.evaluate(() => window.__csp), [])
    assert.deepEqual(problems.foreignRequests, [])
    await context.close()
  })

  test('the sidebar minimises and remembers it', async () => {
    const { page, context } = await open({ storage: signedIn, path: '/customers' })
    const width = () => page.locator('[data-sidebar]').evaluate((e) => e.getBoundingClientRect().width)
    assert.equal(await width(), 192)
    const narrowed = () => page.waitForFunction(() => document.querySelector('[data-sidebar]')?.getBoundingClientRect().width === 56)
    await page.locator('[data-sidebar-toggle]').click()
    await narrowed()
    assert.equal(await page.locator('[data-nav="customers"]').getAttribute('title'), 'Customers')
    await settled(page, () => page.reload())
    await narrowed()
    assert.equal(await page.evaluate(() => localStorage.getItem('sidebar-minimized')), 'true')
    await context.close()
  })

  test('German labels throughout the chrome', async () => {
    const { page, context } = await open({ storage: { ...signedIn, locale: 'de' }, path: '/' })
    // allInnerTexts does not wait: let the chrome render first.
    await page.locator('[data-sidebar] [data-nav]').first().waitFor()
    const labels = await page.locator('[data-sidebar] [data-nav]').allInnerTexts()
    assert.deepEqual(labels, ['Startseite', 'Kunden', 'Produkte', 'Angebote', 'Rechnungen', 'Analyse', 'Einstellungen'])
    assert.equal((await page.locator('[data-lock]').innerText()).trim(), 'Sperren')
    await context.close()

    const narrow = await open({ width: 390, height: 800, storage: { ...signedIn, locale: 'de' }, path: '/' })
    await narrow.page.locator('[data-tabbar] [data-tab]').first().waitFor()
    assert.deepEqual(
      (await narrow.page.locator('[data-tabbar] [data-tab]').allInnerTexts()).map((t) => t.trim()),
      ['Startseite', 'Rechnungen', 'Angebote', 'Kunden', 'Mehr'],
    )
    await narrow.context.close()
  })

  test('a narrow window shows the tab bar, its indicator per route and the More sheet', async () => {
    const { page, context } = await open({ width: 390, height: 800, storage: signedIn, path: '/' })
    assert.equal(await page.locator('[data-sidebar]').count(), 0)
    assert.equal(await page.locator('[data-sidebar-toggle]').isVisible(), false)
    assert.equal(await page.locator('[data-reload]').isVisible(), false)
    assert.deepEqual(
      (await page.locator('[data-tabbar] [data-tab]').allInnerTexts()).map((t) => t.trim()),
      ['Home', 'Invoices', 'Quotes', 'Customers', 'More'],
    )
    const indicator = page.locator('[data-tab-indicator]')
    const barWidth = await page.locator('[data-tabbar]').evaluate((e) => e.getBoundingClientRect().width)
    const tab = (name) => () => page.locator(`[data-tab="${name}"]`).click()
    const more = (name) => async () => {
      await page.locator('[data-tab="more"]').click()
      await page.locator(`[data-more="${name}"]`).click()
      await page.waitForSelector('[data-more-sheet]', { state: 'detached' })
    }
    const load = (path) => () => settled(page, () => page.goto(host.url + path))
    for (const [go, path, index, active] of [
      [load('/invoices/new'), '/invoices/new', 1, 'invoices'],
      [load('/quotes/new'), '/quotes/new', 2, 'quotes'],
      [tab('customers'), '/customers', 3, 'customers'],
      [more('settings'), '/settings', 4, 'more'],
      [tab('home'), '/', 0, 'home'],
      [more('analysis'), '/analysis', 4, 'more'],
      [tab('quotes'), '/quotes', 2, 'quotes'],
    ]) {
      await go()
      await page.waitForFunction((p) => location.pathname === p, path)
      await page.waitForFunction((i) => document.querySelector('[data-tab-indicator]')?.getAttribute('data-index') === String(i), index)
      // The indicator slides there; wait for it to arrive.
      await page.waitForFunction(
        ([i, bar]) => Math.abs(document.querySelector('[data-tab-indicator]').getBoundingClientRect().x - (i * bar) / 5) < 1.5,
        [index, barWidth],
      )
      const box = await indicator.evaluate((e) => e.getBoundingClientRect())
      assert.ok(Math.abs(box.x - (index * barWidth) / 5) < 1.5, `${path}: x ${box.x}`)
      assert.ok(Math.abs(box.width - barWidth / 5) < 1, `${path}: width ${box.width}`)
      assert.deepEqual(await page.locator('[data-tabbar] [data-active="true"]').evaluateAll((els) => els.map((e) => e.dataset.tab)), [active])
    }

    await page.locator('[data-tab="more"]').click()
    assert.deepEqual(
      (await page.locator('[data-more-sheet] [data-more]').allInnerTexts()).map((t) => t.trim()),
      ['Products', 'Analysis', 'Settings'],
    )
    await page.locator('[data-more="products"]').click()
    await page.waitForFunction(() => location.pathname === '/products')
    await page.waitForSelector('[data-more-sheet]', { state: 'detached' })
    await page.locator('[data-tab="more"]').click()
    await page.locator('[data-more-scrim]').click({ position: { x: 10, y: 10 } })
    await page.waitForSelector('[data-more-sheet]', { state: 'detached' })
    await context.close()
  })

  test('the theme button switches the theme, stores it and colours the window', async () => {
    const { page, context } = await open({ colorScheme: 'dark', storage: signedIn, path: '/' })
    assert.equal((await page.locator('[data-theme-toggle]').innerText()).trim(), 'Light Mode')
    const before = (await colours()).length
    await page.locator('[data-theme-toggle]').click()
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light')
    assert.equal(await page.evaluate(() => localStorage.getItem('theme-preference')), 'light')
    assert.equal((await page.locator('[data-theme-toggle]').innerText()).trim(), 'Dark Mode')
    await until(async () => (await colours()).length > before, 'the window colour')
    assert.deepEqual((await colours()).slice(before), ['#ffffff'])
    await context.close()
  })

  test('a reload on a deep route stays there, signed in', async () => {
    const { page, context } = await open({ storage: signedIn, path: '/invoices/new' })
    assert.equal(pathOf(page), '/invoices/new')
    await settled(page, () => page.reload())
    await page.waitForSelector('[data-view="NewInvoiceView"]')
    assert.equal(pathOf(page), '/invoices/new')
    await settled(page, () => page.goto(host.url + '/customers?highlight=3'))
    await page.waitForSelector('[data-view="CustomersView"]')
    await settled(page, async () => {
      await page.locator('[data-reload]').click()
      await page.waitForLoadState('load')
    })
    await page.waitForSelector('[data-view="CustomersView"]')
    assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, '/customers?highlight=3')
    assert.equal(await page.locator('[data-sidebar]').count(), 1)
    await context.close()
  })

  test('the lock button locks the core and keeps every screen behind unlock', async () => {
    const { page, context } = await open({ storage: signedIn, path: '/customers' })
    await page.locator('[data-lock]').click()
    await page.waitForURL((u) => u.pathname !== '/customers')
    assert.match(pathOf(page), /^\/(auth|onboarding)$/)
    assert.equal(await host.call('is_vault_unlocked'), false)
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('isAuthenticated'), localStorage.getItem('user')]), [null, null])
    await settled(page, () => page.goto(host.url + '/customers'))
    await page.waitForSelector('[data-view="AuthView"], [data-view="OnboardingView"]')
    assert.notEqual(pathOf(page), '/customers')
    assert.equal(await page.locator('[data-sidebar]').count(), 0)
    await context.close()
    await unlockCore()
  })
})
