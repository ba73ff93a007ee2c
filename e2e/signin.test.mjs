// Signing in as a user does it: vault set-up, lock, unlock with the password and with
// biometrics, over the real core and its real vault files.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { launchBrowser, openPage, startDevHost } from './harness.mjs'

const DB = 'sqlite:invoice.db'
let browser
before(async () => {
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
})

// Every file the sign-in could touch, by content.
function fingerprint(dir) {
  const out = {}
  for (const name of readdirSync(dir).sort()) {
    if (/\.hold$|^settings\.json$|^\.encryption_key$|^sync-config\.enc$/.test(name))
      out[name] = createHash('sha256').update(readFileSync(join(dir, name))).digest('hex')
  }
  return out
}

async function sql(host, query, values = []) {
  const db = await host.call('bridge:sql.load', { db: DB })
  return /^\s*select/i.test(query)
    ? host.call('bridge:sql.select', { db, query, values })
    : host.call('bridge:sql.execute', { db, query, values })
}

async function addUser(host, name) {
  const now = new Date().toISOString()
  await sql(host, 'INSERT INTO users (uuid, name, created_at, updated_at, onboarding_completed) VALUES (?, ?, ?, ?, 1)', [
    `user-${name}`,
    name,
    now,
    now,
  ])
}

// A customer stored as the data layer stores it: protected fields under the installed key.
async function addCustomer(host, fields) {
  const enc = (v) => host.call('encrypt_data', { plaintext: v })
  const now = new Date().toISOString()
  await sql(
    host,
    'INSERT INTO customers (uuid, name, email, address, postal_code, city, country, created_by, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?)',
    [`c-${fields.name}`, await enc(fields.name), fields.email, await enc(fields.address), await enc(fields.postal_code), await enc(fields.city), await enc(fields.country), now, now],
  )
}

async function readCustomer(host, name) {
  const [row] = await sql(host, 'SELECT name, address, postal_code, city, country FROM customers WHERE uuid = ?', [`c-${name}`])
  const out = {}
  for (const [k, v] of Object.entries(row)) out[k] = await host.call('decrypt_data', { ciphertext: v })
  return out
}

async function withHost(options, run) {
  const host = await startDevHost(options)
  const { page, problems, context } = await openPage(browser, host)
  try {
    await run({ host, page, problems })
  } finally {
    await context.close()
    await host.stop()
  }
}

const at = (page, path) => page.waitForFunction((p) => location.pathname === p, path)

async function setUpPassword(page, password) {
  await page.locator('input[name="password"]').fill(password)
  await page.locator('input[name="confirmPassword"]').fill(password)
  await page.locator('[data-test="continue"]').click()
}

async function unlockWithPassword(page, password) {
  await page.locator('input[name="password"]').fill(password)
  await page.locator('[data-test="unlock"]').click()
}

describe('sign-in', () => {
  test('a first run without a vault reaches onboarding', async () => {
    await withHost({}, async ({ host, page, problems }) => {
      await page.goto(host.url + '/')
      await at(page, '/onboarding')
      await page.getByText('Welcome to Velmora').waitFor()
      assert.deepEqual(problems.consoleErrors, [])
      assert.deepEqual(problems.pageErrors, [])
    })
  })

  test('set-up, lock, a wrong and a right password', async () => {
    await withHost({}, async ({ host, page, problems }) => {
      await addUser(host, 'Anna')
      await page.goto(host.url + '/')
      await at(page, '/setup')

      await page.locator('input[name="password"]').fill('abcde')
      await page.getByText('Password must be at least 6 characters').waitFor()
      assert.equal(await page.locator('[data-test="continue"]').isDisabled(), true)
      await setUpPassword(page, 'secret-1')
      await at(page, '/auth')
      assert.ok(existsSync(join(host.dataDir, 'vault-password.hold')))
      assert.equal(existsSync(join(host.dataDir, 'vault-biometric.hold')), false)
      assert.deepEqual(JSON.parse(readFileSync(join(host.dataDir, 'settings.json'), 'utf8')), {
        enabled_auth_modes: ['password'],
        vault_initialized: true,
        vault_auth_mode: 'password',
      })

      await page.getByText('Welcome back').waitFor()
      await unlockWithPassword(page, 'secret-1')
      await at(page, '/')
      await page.getByRole('heading', { name: 'Welcome, Anna' }).waitFor()
      assert.equal(await host.call('is_vault_unlocked'), true)

      await page.getByRole('button', { name: 'Lock' }).click()
      await at(page, '/auth')
      assert.equal(await host.call('is_vault_unlocked'), false)
      await assert.rejects(host.call('encrypt_data', { plaintext: 'x' }), { message: 'Vault is locked' })
      assert.equal(await page.evaluate(() => localStorage.getItem('isAuthenticated')), null)

      const before = fingerprint(host.dataDir)
      await unlockWithPassword(page, 'wrong-pw')
      await page.getByRole('alert').filter({ hasText: 'Invalid password' }).waitFor()
      assert.deepEqual(fingerprint(host.dataDir), before)
      assert.equal(await host.call('is_vault_unlocked'), false)
      assert.equal(new URL(page.url()).pathname, '/auth')

      await unlockWithPassword(page, 'secret-1')
      await at(page, '/')
      assert.equal(await host.call('is_vault_unlocked'), true)
      // The failed unlock logs its cause; nothing else may.
      assert.deepEqual(
        problems.consoleErrors.filter((e) => !e.startsWith('Failed to unlock vault:')),
        [],
      )
      assert.deepEqual(problems.pageErrors, [])
    })
  })

  test('the unlock screen takes the password from the keyboard alone, Enter unlocking', async () => {
    await withHost({}, async ({ host, page }) => {
      await addUser(host, 'Anna')
      await page.goto(host.url + '/')
      await at(page, '/setup')
      await setUpPassword(page, 'secret-1')
      await at(page, '/auth')
      await page.getByText('Welcome back').waitFor()
      const inField = () => page.evaluate(() => document.activeElement?.getAttribute('name'))
      await page.waitForFunction(() => document.activeElement?.getAttribute('name') === 'password')
      await page.keyboard.type('wrong-pw', { delay: 10 })
      await page.keyboard.press('Enter')
      await page.getByRole('alert').filter({ hasText: 'Invalid password' }).waitFor()
      assert.equal(await inField(), 'password')
      assert.equal(await host.call('is_vault_unlocked'), false)
      for (let i = 0; i < 'wrong-pw'.length; i++) await page.keyboard.press('Backspace')
      await page.keyboard.type('secret-1', { delay: 10 })
      await page.keyboard.press('Enter')
      await at(page, '/')
      assert.equal(await host.call('is_vault_unlocked'), true)
    })
  })

  test('set-up over an old key file keeps the customers written under it', async () => {
    await withHost({}, async ({ host, page }) => {
      await addUser(host, 'Anna')
      const oldKey = Buffer.alloc(32, 7)
      writeFileSync(join(host.dataDir, '.encryption_key'), oldKey)
      await host.call('set_encryption_key', { keyBase64: oldKey.toString('base64') })
      const fields = { name: 'Müller GmbH', email: 'm@example.com', address: 'Ring 1', postal_code: '1010', city: 'Wien', country: '' }
      await addCustomer(host, fields)
      await host.call('lock_vault')

      await page.goto(host.url + '/customers')
      await at(page, '/setup')
      await setUpPassword(page, 'secret-1')
      await at(page, '/auth')
      assert.equal(existsSync(join(host.dataDir, '.encryption_key')), false)
      await unlockWithPassword(page, 'secret-1')
      await at(page, '/')
      const { email, ...protectedFields } = fields
      assert.equal(email, 'm@example.com')
      assert.deepEqual(await readCustomer(host, fields.name), protectedFields)
    })
  })

  test('a password change in the settings keeps a customer written before readable', async () => {
    await withHost({}, async ({ host, page, problems }) => {
      await addUser(host, 'Anna')
      await page.goto(host.url + '/')
      await at(page, '/setup')
      await setUpPassword(page, 'secret-1')
      await at(page, '/auth')
      await unlockWithPassword(page, 'secret-1')
      await at(page, '/')
      const fields = { name: 'Zoë Ñandú', address: 'Gasse 3', postal_code: '8010', city: 'Graz', country: 'AT' }
      await addCustomer(host, { ...fields, email: null })

      await page.goto(host.url + '/settings')
      await page.locator('[data-test="change-password"]').click()
      await page.locator('input[name="changeCurrentPassword"]').fill('secret-1')
      await page.locator('input[name="changeNewPassword"]').fill('secret-2')
      await page.locator('input[name="changeConfirmPassword"]').fill('secret-2')
      await page.locator('[data-dialog="change"]').locator('xpath=ancestor::*[.//*[@data-dialog-confirm]][1]').locator('[data-dialog-confirm]').click()
      await page.getByText('Password changed successfully').waitFor()
      assert.deepEqual(await readCustomer(host, fields.name), fields)

      await page.getByRole('button', { name: 'Lock' }).click()
      await at(page, '/auth')
      const before = fingerprint(host.dataDir)
      await unlockWithPassword(page, 'secret-1')
      await page.getByRole('alert').filter({ hasText: 'Invalid password' }).waitFor()
      assert.deepEqual(fingerprint(host.dataDir), before)
      await unlockWithPassword(page, 'secret-2')
      await at(page, '/')
      assert.deepEqual(await readCustomer(host, fields.name), fields)
      assert.deepEqual(
        problems.consoleErrors.filter((e) => !e.startsWith('Failed to unlock vault:')),
        [],
      )
    })
  })

  test('biometric set-up asks twice, and biometrics unlock after a lock', async () => {
    await withHost({ biometric: 'scripted' }, async ({ host, page, problems }) => {
      await host.call('bridge:devhost.biometric', { available: true, type: 2, outcomes: [true, true, false, true] })
      await addUser(host, 'Anna')
      await page.goto(host.url + '/')
      await at(page, '/setup')
      await setUpPassword(page, 'secret-1')
      await page.getByText('Use Touch ID?').waitFor()
      await page.locator('[data-test="choose-biometric"]').click()
      await at(page, '/auth')
      assert.deepEqual(await host.call('bridge:devhost.biometric_prompts'), [
        'Verify biometric to enable',
        'Verify biometric for setup',
      ])
      assert.ok(existsSync(join(host.dataDir, 'vault-biometric.hold')))
      assert.ok(existsSync(join(host.dataDir, 'vault-password.hold')))

      // Both methods are offered; biometrics come first. The third prompt is cancelled.
      await page.getByText('Use Touch ID to unlock').waitFor()
      await page.locator('[data-test="unlock"]').click()
      await page.getByRole('alert').filter({ hasText: 'Authentication failed' }).waitFor()
      assert.equal(await host.call('is_vault_unlocked'), false)
      await page.locator('[data-test="unlock"]').click()
      await at(page, '/')
      assert.equal(await host.call('is_vault_unlocked'), true)

      await page.getByRole('button', { name: 'Lock' }).click()
      await at(page, '/auth')
      await page.locator('[data-test="method-password"]').click()
      await unlockWithPassword(page, 'secret-1')
      await at(page, '/')
      assert.deepEqual((await host.call('bridge:devhost.biometric_prompts')).slice(2), [
        'Use Touch ID to unlock',
        'Use Touch ID to unlock',
      ])
      assert.deepEqual(
        problems.consoleErrors.filter((e) => !e.startsWith('Biometry authentication failed:')),
        [],
      )
    })
  })

  test('without available biometrics the set-up makes a password vault at once', async () => {
    await withHost({ biometric: 'scripted' }, async ({ host, page }) => {
      await host.call('bridge:devhost.biometric', { available: false, type: 0 })
      await addUser(host, 'Anna')
      await page.goto(host.url + '/')
      await at(page, '/setup')
      await setUpPassword(page, 'secret-1')
      await at(page, '/auth')
      assert.deepEqual(await host.call('bridge:devhost.biometric_prompts'), [])
      assert.equal(existsSync(join(host.dataDir, 'vault-biometric.hold')), false)
    })
  })
})
