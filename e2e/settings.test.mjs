// The settings screen as a user runs it, over the real core: the company record, appearance and
// language, the unlock methods and the password, and the way back into onboarding.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser, openPage, sqlInFile, startDevHost, until } from './harness.mjs'

const DB = 'sqlite:invoice.db'
// A 1 x 1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==',
  'base64',
)

let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

async function sql(host, query, values = []) {
  const db = await host.call('bridge:sql.load', { db: DB })
  return /^\s*select/i.test(query)
    ? host.call('bridge:sql.select', { db, query, values })
    : host.call('bridge:sql.execute', { db, query, values })
}

async function companyRow(host) {
  const [row] = await sql(host, 'SELECT * FROM company_info WHERE user_id = 1')
  return row
}

const at = (page, path) => page.waitForFunction((p) => location.pathname === p, path)

async function unlockWithPassword(page, password) {
  await page.locator('input[name="password"]').fill(password)
  await page.locator('[data-test="unlock"]').click()
}

// A user Anna with a password vault, signed in and on the settings screen.
async function signedIn(host, page, password = 'secret-1') {
  await host.call('bridge:devhost.biometric', { available: false, type: 0 })
  const now = new Date().toISOString()
  await sql(host, 'INSERT INTO users (uuid, name, created_at, updated_at, onboarding_completed) VALUES (?, ?, ?, ?, 1)', [
    'user-anna',
    'Anna',
    now,
    now,
  ])
  await page.goto(host.url + '/')
  await at(page, '/setup')
  await page.locator('input[name="password"]').fill(password)
  await page.locator('input[name="confirmPassword"]').fill(password)
  await page.locator('[data-test="continue"]').click()
  await at(page, '/auth')
  await unlockWithPassword(page, password)
  await at(page, '/')
  await page.goto(host.url + '/settings')
  await page.locator('[data-view="SettingsView"][data-loaded="true"]').waitFor()
}

async function withHost(run) {
  const host = await startDevHost({ biometric: 'scripted' })
  const { page, problems, context } = await openPage(browser, host)
  try {
    await run({ host, page, problems })
  } finally {
    await context.close()
    await host.stop()
  }
}

const field = (page, name) => page.locator(`[data-view="SettingsView"] [name="${name}"]`)

async function saveSettings(page) {
  await page.locator('[data-test="save-settings"]').click()
  await page.getByText('Settings saved').first().waitFor()
}

const DETAILS = {
  companyName: 'Berg Design',
  contactPerson: 'Anna Berg',
  address: 'Ringstraße 1',
  postalCode: '1010',
  city: 'Wien',
  country: 'Österreich',
  vatNumber: 'ATU12345678',
  taxNumber: '12/345/6789',
  taxPercentage: '20',
  bankName: 'Erste Bank',
  iban: 'AT61 1904 3002 3457 3201',
  bic: 'GIBAATWWXXX',
  defaultInvoiceHeader: 'Dear {customer_name},\nhere is invoice {invoice_number}.',
  defaultQuoteFooter: 'Valid until {valid_until}.',
}

describe('settings', () => {
  test('company and contact details, logo, templates and currency are saved, read back after a reload and reach a new invoice', async () => {
    await withHost(async ({ host, page, problems }) => {
      await signedIn(host, page)
      assert.equal(await field(page, 'defaultCurrency').inputValue(), 'EUR')
      for (const [name, value] of Object.entries(DETAILS)) await field(page, name).fill(value)
      await field(page, 'defaultCurrency').selectOption('CHF')
      await page.locator('[data-test="logo-input"]').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: PNG })
      const logo = `data:image/png;base64,${PNG.toString('base64')}`
      await page.locator(`[data-test="logo-preview"] img[src="${logo}"]`).waitFor()
      assert.equal(await companyRow(host), undefined, 'nothing is stored before Save Settings')

      await saveSettings(page)
      const row = await companyRow(host)
      assert.deepEqual(
        {
          company_name: row.company_name,
          contact_person: row.contact_person,
          city: row.city,
          country: row.country,
          iban: row.iban,
          tax_percentage: row.tax_percentage,
          default_currency: row.default_currency,
          logo: row.logo,
          default_invoice_header: row.default_invoice_header,
          default_invoice_footer: row.default_invoice_footer,
          default_quote_footer: row.default_quote_footer,
        },
        {
          company_name: 'Berg Design',
          contact_person: 'Anna Berg',
          city: 'Wien',
          country: 'Österreich',
          iban: 'AT61 1904 3002 3457 3201',
          tax_percentage: 20,
          default_currency: 'CHF',
          logo,
          default_invoice_header: DETAILS.defaultInvoiceHeader,
          default_invoice_footer: null,
          default_quote_footer: DETAILS.defaultQuoteFooter,
        },
      )

      await page.reload()
      await page.locator('[data-view="SettingsView"]').waitFor()
      await page.locator(`[data-test="logo-preview"] img[src="${logo}"]`).waitFor()
      for (const [name, value] of Object.entries(DETAILS)) assert.equal(await field(page, name).inputValue(), value, name)
      assert.equal(await field(page, 'defaultCurrency').inputValue(), 'CHF')

      // A new invoice starts with the saved currency and header.
      await page.goto(host.url + '/invoices/new')
      await page.locator('select[name="currency"]').waitFor()
      await page.waitForFunction(() => document.querySelector('select[name="currency"]')?.value === 'CHF')
      assert.equal(await page.locator('textarea[name="headerText"]').inputValue(), DETAILS.defaultInvoiceHeader)
      await page.locator('[data-add-item]').click()
      assert.equal(await page.locator('input[data-field="taxRate"]:visible').first().inputValue(), '20')
      assert.deepEqual(problems.consoleErrors, [])
      assert.deepEqual(problems.pageErrors, [])
    })
  })

  test('emptied fields and a tax percentage of 0 are stored as nothing; a removed logo goes only with Save', async () => {
    await withHost(async ({ host, page }) => {
      await signedIn(host, page)
      await field(page, 'companyName').fill('Berg Design')
      await field(page, 'city').fill('Wien')
      await field(page, 'taxPercentage').fill('19')
      await page.locator('[data-test="logo-input"]').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: PNG })
      await page.locator('[data-test="logo-preview"] img').waitFor()
      await saveSettings(page)

      await page.locator('[data-test="remove-logo"]').click()
      await page.locator('[data-test="logo-preview"] img').waitFor({ state: 'detached' })
      await page.reload()
      await page.locator('[data-test="logo-preview"] img').waitFor()

      await field(page, 'city').fill('')
      await field(page, 'taxPercentage').fill('0')
      await page.locator('[data-test="remove-logo"]').click()
      // The reload took the first notice away: this one is the second save's.
      await saveSettings(page)
      const row = await companyRow(host)
      assert.deepEqual(
        [row.company_name, row.city, row.tax_percentage, row.logo, row.default_currency],
        ['Berg Design', null, null, null, 'EUR'],
      )
      assert.equal((await sql(host, 'SELECT COUNT(*) AS n FROM company_info')).at(0).n, 1)

      // Without a stored tax percentage new document items start at 0 %.
      await page.goto(host.url + '/invoices/new')
      await page.locator('[data-add-item]').click()
      assert.equal(await page.locator('input[data-field="taxRate"]:visible').first().inputValue(), '0')
      await page.goto(host.url + '/settings')
      await page.locator('[data-test="logo-input"]').waitFor({ state: 'attached' })

      // A refused file leaves the logo as it was.
      await page.locator('[data-test="logo-input"]').setInputFiles({ name: 'a.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') })
      await page.getByText('Please upload a PNG, JPG or SVG file').waitFor()
      assert.equal(await page.locator('[data-test="logo-preview"] img').count(), 0)
    })
  })

  test('a failed save shows its reason, in the interface language, and keeps the edits', async () => {
    await withHost(async ({ host, page }) => {
      await signedIn(host, page)
      for (const event of ['INSERT', 'UPDATE']) {
        sqlInFile(host, `CREATE TRIGGER refuse_${event} BEFORE ${event} ON company_info BEGIN SELECT RAISE(ABORT, 'disk is full'); END`)
      }
      for (const [language, text, dismiss] of [
        [null, 'Failed to save settings: disk is full', 'Dismiss'],
        ['Deutsch', 'Einstellungen konnten nicht gespeichert werden: disk is full', 'Schließen'],
      ]) {
        if (language) await page.getByRole('button', { name: language, exact: true }).click()
        await field(page, 'companyName').fill('Berg Design')
        await page.locator('[data-test="save-settings"]').click()
        await page.locator('[role="status"]', { hasText: text }).waitFor()
        assert.equal(await field(page, 'companyName').inputValue(), 'Berg Design')
        await page.locator(`[role="status"] [aria-label="${dismiss}"]`).click()
        await page.locator('[role="status"]', { hasText: text }).waitFor({ state: 'detached' })
      }
      assert.equal(await companyRow(host), undefined)
    })
  })

  test('language and theme apply on the click and survive a reload; the version is shown', async () => {
    await withHost(async ({ host, page }) => {
      await signedIn(host, page)
      await page.getByText('Velmora Invoice v0.1.5', { exact: true }).waitFor()
      await field(page, 'companyName').fill('not saved')

      await page.locator('[data-locale-choice="de"]').click()
      await page.getByRole('heading', { name: 'Einstellungen', exact: true }).waitFor()
      await page.getByRole('button', { name: 'Einstellungen speichern' }).waitFor()
      assert.deepEqual(await page.locator('[data-locale-choice]').allTextContents(), ['English', 'Deutsch'])
      assert.equal(await field(page, 'companyName').inputValue(), 'not saved', 'switching the language keeps the edits')

      await page.locator('[data-theme-choice="dark"]').click()
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark')
      assert.deepEqual(await page.evaluate(() => [localStorage.getItem('locale'), localStorage.getItem('theme-preference')]), ['de', 'dark'])
      assert.equal(await companyRow(host), undefined, 'neither choice saves the company record')

      await page.reload()
      await page.getByRole('heading', { name: 'Einstellungen', exact: true }).waitFor()
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark')
      assert.equal(await page.locator('[data-theme-choice="dark"]').getAttribute('data-variant'), 'filled')

      await page.locator('[data-locale-choice="en"]').click()
      await page.locator('[data-theme-choice="light"]').click()
      await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor()
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light')
    })
  })

  test('biometric unlock is enabled after the current password and disabled again', async () => {
    await withHost(async ({ host, page, problems }) => {
      await signedIn(host, page)
      const card = page.locator('[data-card="security"]')
      const biometricRow = card.locator('[data-row="biometric"]')
      await card.getByText('Biometric authentication is not available on this device').waitFor()
      assert.equal(await biometricRow.locator('button').count(), 0)

      await host.call('bridge:devhost.biometric', { available: true, type: 2, outcomes: [true] })
      await page.reload()
      await biometricRow.locator('[data-test="enable-biometric"]').click()
      const dialog = page.getByRole('dialog')
      await dialog.getByText('Use Touch ID').waitFor()
      await dialog.locator('input[name="biometricPassword"]').fill('wrong-pw')
      await dialog.locator('[data-dialog-confirm]').click()
      await page.getByText('Current password is incorrect').first().waitFor()
      assert.equal(existsSync(join(host.dataDir, 'vault-biometric.hold')), false)
      assert.equal(await dialog.locator('input[name="biometricPassword"]').inputValue(), 'wrong-pw')

      await dialog.locator('input[name="biometricPassword"]').fill('secret-1')
      await dialog.locator('[data-dialog-confirm]').click()
      await page.getByText('Touch ID authentication enabled').first().waitFor()
      await dialog.waitFor({ state: 'detached' })
      assert.ok(existsSync(join(host.dataDir, 'vault-biometric.hold')))
      await biometricRow.locator('[data-test="disable-biometric"]').waitFor()

      // Biometric unlock now works after a lock.
      await page.getByRole('button', { name: 'Lock' }).click()
      await at(page, '/auth')
      await page.getByText('Use Touch ID to unlock').waitFor()
      await page.locator('[data-test="unlock"]').click()
      await at(page, '/')
      await page.goto(host.url + '/settings')

      await biometricRow.locator('[data-test="disable-biometric"]').click()
      await page.getByText('Touch ID authentication disabled').first().waitFor()
      await biometricRow.locator('[data-test="enable-biometric"]').waitFor()
      assert.equal(existsSync(join(host.dataDir, 'vault-biometric.hold')), false)
      assert.deepEqual(await host.call('bridge:devhost.biometric_prompts'), [
        'Verify biometric to enable',
        'Verify biometric to enable',
        'Use Touch ID to unlock',
        'Verify to disable biometric',
      ])
      assert.deepEqual(
        problems.consoleErrors.filter((e) => !e.startsWith('Failed to enable auth mode:')),
        [],
      )
    })
  })

  test('after a password change the new password unlocks, the old one fails, and customers stay readable', async () => {
    await withHost(async ({ host, page }) => {
      await signedIn(host, page)
      const now = new Date().toISOString()
      const name = await host.call('encrypt_data', { plaintext: 'Müller GmbH' })
      await sql(host, 'INSERT INTO customers (uuid, name, created_by, created_at, updated_at) VALUES (?, ?, 1, ?, ?)', ['c-1', name, now, now])

      await page.locator('[data-card="security"] [data-test="change-password"]').click()
      const dialog = page.getByRole('dialog')
      await dialog.getByText('Change Password').waitFor()
      await dialog.locator('input[name="changeCurrentPassword"]').fill('secret-1')
      await dialog.locator('input[name="changeNewPassword"]').fill('abcde')
      await dialog.getByText('Password must be at least 6 characters').waitFor()
      assert.equal(await dialog.locator('[data-dialog-confirm]').isDisabled(), true)
      await dialog.locator('input[name="changeNewPassword"]').fill('better-22')
      await dialog.locator('input[name="changeConfirmPassword"]').fill('better-22')
      await dialog.locator('[data-dialog-confirm]').click()
      await page.getByText('Password changed successfully').first().waitFor()
      await dialog.waitFor({ state: 'detached' })

      await page.getByRole('button', { name: 'Lock' }).click()
      await at(page, '/auth')
      await unlockWithPassword(page, 'secret-1')
      await page.getByRole('alert').filter({ hasText: 'Invalid password' }).waitFor()
      assert.equal(await host.call('is_vault_unlocked'), false)
      await unlockWithPassword(page, 'better-22')
      await at(page, '/')
      const [row] = await sql(host, 'SELECT name FROM customers WHERE uuid = ?', ['c-1'])
      assert.equal(await host.call('decrypt_data', { ciphertext: row.name }), 'Müller GmbH')
    })
  })

  test('a password change over 3000 customers shows how far it is, leaves the window usable, and every customer reads after', async () => {
    await withHost(async ({ host, page, problems }) => {
      await signedIn(host, page)
      const now = new Date().toISOString()
      const names = Array.from({ length: 3000 }, (_, i) => `Kundin ${String(i).padStart(4, '0')}`)
      const sealed = await host.call('encrypt_data_batch', { plaintexts: names })
      const db = await host.call('bridge:sql.load', { db: DB })
      await host.call('bridge:sql.batch', {
        db,
        statements: sealed.map((a, i) => ({
          query: 'INSERT INTO customers (uuid, name, created_by, created_at, updated_at) VALUES (?, ?, 1, ?, ?)',
          values: [`c-${i}`, a.ok, now, now],
        })),
      })
      // The change is held at its customers' transaction, to look at the window meanwhile.
      await host.call('bridge:devhost.hold', { cmd: 'bridge:sql.commit', occurrence: 1 })

      await page.locator('[data-card="security"] [data-test="change-password"]').click()
      const dialog = page.getByRole('dialog')
      await dialog.locator('input[name="changeCurrentPassword"]').fill('secret-1')
      await page.keyboard.press('Tab')
      await page.keyboard.type('better-22')
      await page.keyboard.press('Tab')
      await page.keyboard.type('better-22')
      await page.keyboard.press('Enter')

      const status = page.locator('[data-card="security"] [data-test="carry-over"]')
      await status.getByText('Re-encrypting 3,000 customers for the new password…').waitFor()
      await status.getByText('You can go on working meanwhile.').waitFor()
      await dialog.waitFor({ state: 'detached' })
      assert.equal(await page.locator('[data-card="security"] [data-test="change-password"]').isDisabled(), true)
      await until(() => host.call('bridge:devhost.held'), 'the customers to be moved')

      // The window stays usable: another screen opens, and its customers come once they moved.
      await page.locator('[data-nav="customers"]').first().click()
      await at(page, '/customers')
      await host.call('bridge:devhost.release')
      await page.getByText('Password changed successfully').first().waitFor()
      await page.locator('[data-view="CustomersView"]').getByText('Kundin 0000').first().waitFor()
      assert.equal(await page.getByText('Unreadable customer').count(), 0)

      await page.getByRole('button', { name: 'Lock' }).click()
      await at(page, '/auth')
      await unlockWithPassword(page, 'secret-1')
      await page.getByRole('alert').filter({ hasText: 'Invalid password' }).waitFor()
      await unlockWithPassword(page, 'better-22')
      await at(page, '/')
      const rows = await sql(host, 'SELECT name FROM customers ORDER BY id')
      const plain = await host.call('decrypt_data_batch', { ciphertexts: rows.map((r) => r.name) })
      assert.deepEqual(plain.map((a) => a.ok), names)
      assert.deepEqual(problems.pageErrors, [])
    })
  })

  test('Redo Onboarding signs out with the vault locked and leads through onboarding for the same user', async () => {
    await withHost(async ({ host, page }) => {
      await signedIn(host, page)
      await field(page, 'companyName').fill('Berg Design')
      await saveSettings(page)

      await page.locator('[data-test="redo-onboarding"]').click()
      await at(page, '/onboarding')
      assert.equal(await host.call('is_vault_unlocked'), false)
      assert.deepEqual(await page.evaluate(() => [localStorage.getItem('user'), localStorage.getItem('isAuthenticated')]), [null, null])
      assert.equal((await sql(host, 'SELECT onboarding_completed FROM users WHERE id = 1'))[0].onboarding_completed, 0)

      await page.locator('[data-test="get-started"]').click()
      assert.equal(await page.locator('input[name="userName"]').inputValue(), 'Anna')
      await page.locator('input[name="userName"]').fill('Anna Berg')
      await page.locator('[data-test="next"]').click()
      assert.equal(await page.locator('input[name="companyName"]').inputValue(), 'Berg Design')
      await page.locator('[data-test="next"]').click()
      await page.locator('[data-step="security"] input[name="password"]').fill('secret-1')
      await page.locator('[data-step="security"] [data-test="continue"]').click()
      await page.locator('[data-test="start-using"]').click()
      await at(page, '/')

      const [user] = await sql(host, 'SELECT name, onboarding_completed FROM users WHERE id = 1')
      assert.deepEqual(user, { name: 'Anna Berg', onboarding_completed: 1 })
      await page.goto(host.url + '/settings')
      await page.waitForFunction(() => document.querySelector('[name="companyName"]')?.value === 'Berg Design')
    })
  })
})
