// A new user's first run, from an empty data folder to the signed-in home screen, through the
// real interface and the real core.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser, openPage, startDevHost } from './harness.mjs'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

async function select(host, query, values = []) {
  const db = await host.call('bridge:sql.load', { db: 'sqlite:invoice.db' })
  return host.call('bridge:sql.select', { db, query, values })
}

const at = (page, path) => page.waitForFunction((p) => location.pathname === p, path)

const cases = [
  { locale: 'en', title: 'Welcome to Velmora', home: 'Welcome, Anna Berger', done: "You're All Set!", nameRequired: 'Please enter your name' },
  {
    locale: 'de',
    title: 'Willkommen bei Velmora',
    home: 'Willkommen, Anna Berger',
    done: 'Alles bereit!',
    nameRequired: 'Bitte geben Sie Ihren Namen ein',
  },
]

describe('first run', () => {
  for (const c of cases) {
    test(`a new user reaches home in ${c.locale}`, async () => {
      const host = await startDevHost({ biometric: 'none' })
      const { page, problems, context } = await openPage(browser, host)
      try {
        await page.addInitScript((locale) => localStorage.setItem('locale', locale), c.locale)
        await page.goto(host.url + '/')
        await at(page, '/onboarding')
        await page.getByRole('heading', { name: c.title }).waitFor()
        await page.locator('[data-test="get-started"]').click()

        // An empty name: the step's own check answers, in the interface's language, on Enter
        // and on Next (the engine's own bubble would stop the form before it).
        const name = page.locator('input[name="userName"]')
        const nameAlert = page.locator('[data-step="userName"] [role="alert"]')
        await name.press('Enter')
        assert.equal((await nameAlert.textContent({ timeout: 5000 })).trim(), c.nameRequired)
        await name.fill('A')
        await nameAlert.waitFor({ state: 'detached' })
        await name.fill('')
        await page.locator('[data-step="userName"] [data-test="next"]').click()
        assert.equal((await nameAlert.textContent({ timeout: 5000 })).trim(), c.nameRequired)

        // A name of blanks does not advance.
        await page.locator('input[name="userName"]').fill('   ')
        await page.locator('[data-step="userName"] [data-test="next"]').click()
        await page.locator('[data-step="userName"] [role="alert"]').waitFor()
        await page.locator('input[name="userName"]').fill('Anna Berger')
        await page.locator('[data-step="userName"] [data-test="next"]').click()

        await page.locator('input[name="companyName"]').fill('Berger Design')
        await page.locator('input[name="city"]').fill('Wien')
        await page.locator('input[name="taxPercentage"]').fill('20')
        await page.locator('input[name="iban"]').fill('AT611904300234573201')
        await page.locator('[data-step="companyInfo"] [data-test="next"]').click()

        await page.locator('[data-step="security"] form').waitFor()
        await page.locator('input[name="password"]').fill('secret-1')
        await page.locator('input[name="confirmPassword"]').fill('secret-1')
        await page.locator('[data-step="security"] [data-test="continue"]').click()
        await page.locator('[data-test="success"]').waitFor()
        // Nothing is stored before the last step.
        assert.deepEqual(await select(host, 'SELECT id FROM users'), [])

        await page.getByRole('heading', { name: c.done }).waitFor()
        await page.locator('[data-test="start-using"]').click()
        await at(page, '/')
        await page.getByRole('heading', { name: c.home }).waitFor()

        const users = await select(host, 'SELECT id, name, onboarding_completed FROM users')
        assert.deepEqual(users, [{ id: users[0]?.id, name: 'Anna Berger', onboarding_completed: 1 }])
        const company = await select(
          host,
          'SELECT user_id, company_name, city, tax_percentage, iban, address, default_currency FROM company_info',
        )
        assert.deepEqual(company, [
          {
            user_id: users[0].id,
            company_name: 'Berger Design',
            city: 'Wien',
            tax_percentage: 20,
            iban: 'AT611904300234573201',
            address: null,
            default_currency: 'EUR',
          },
        ])
        assert.ok(existsSync(join(host.dataDir, 'vault-password.hold')))
        assert.equal(await host.call('is_vault_unlocked'), true)
        assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('user'))), {
          id: users[0].id,
          name: 'Anna Berger',
        })
        assert.deepEqual(problems.consoleErrors, [])
        assert.deepEqual(problems.pageErrors, [])
        assert.deepEqual(problems.foreignRequests, [])
      } finally {
        await context.close()
        await host.stop()
      }
    })
  }
  test('a redo from the settings renames the same user and keeps one company record', async () => {
    const host = await startDevHost({ biometric: 'none' })
    const { page, problems, context } = await openPage(browser, host)
    try {
      await page.goto(host.url + '/')
      await at(page, '/onboarding')
      await page.locator('[data-test="get-started"]').click()
      await page.locator('input[name="userName"]').fill('Anna')
      await page.locator('[data-step="userName"] [data-test="next"]').click()
      await page.locator('input[name="companyName"]').fill('Berger Design')
      await page.locator('[data-step="companyInfo"] [data-test="next"]').click()
      await page.locator('input[name="password"]').fill('secret-1')
      await page.locator('input[name="confirmPassword"]').fill('secret-1')
      await page.locator('[data-step="security"] [data-test="continue"]').click()
      await page.locator('[data-test="start-using"]').click()
      await at(page, '/')

      await page.goto(host.url + '/settings')
      await page.locator('[data-test="redo-onboarding"]').click()
      await at(page, '/onboarding')
      assert.equal(await host.call('is_vault_unlocked'), false)
      await page.locator('[data-test="get-started"]').click()
      assert.equal(await page.locator('input[name="userName"]').inputValue(), 'Anna')
      await page.locator('input[name="userName"]').fill('Anna Berger')
      await page.locator('[data-step="userName"] [data-test="next"]').click()
      assert.equal(await page.locator('input[name="companyName"]').inputValue(), 'Berger Design')
      await page.locator('input[name="city"]').fill('Graz')
      await page.locator('[data-step="companyInfo"] [data-test="next"]').click()

      // The vault exists and is locked: the step unlocks it.
      await page.locator('[data-step="security"][data-mode="unlock"] form').waitFor()
      await page.locator('input[name="password"]').fill('secret-1')
      await page.locator('[data-step="security"] [data-test="continue"]').click()
      await page.locator('[data-test="start-using"]').click()
      await at(page, '/')
      await page.getByRole('heading', { name: 'Welcome, Anna Berger' }).waitFor()

      assert.deepEqual(
        (await select(host, 'SELECT name, onboarding_completed FROM users')),
        [{ name: 'Anna Berger', onboarding_completed: 1 }],
      )
      assert.deepEqual(await select(host, 'SELECT company_name, city FROM company_info'), [
        { company_name: 'Berger Design', city: 'Graz' },
      ])
      assert.deepEqual(problems.consoleErrors, [])
      assert.deepEqual(problems.pageErrors, [])
    } finally {
      await context.close()
      await host.stop()
    }
  })
})
