import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, openPage, startDevHost } from './harness.mjs'

let host, browser
before(async () => {
  host = await startDevHost()
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await host?.stop()
})

test('the page loads from the dev host and the interface mounts over the core', async () => {
  const { page, problems, context } = await openPage(browser, host)
  const response = await page.goto(host.url + '/')
  assert.ok(response.headers()['content-security-policy'].includes("default-src 'self'"))
  await page.waitForSelector('#app [data-app-root][data-chrome="false"]')
  // A fresh core holds no key, so the guard leaves the protected home screen.
  await page.waitForFunction(() => location.pathname !== '/')
  assert.equal(await host.call('is_vault_unlocked'), false)
  assert.deepEqual(problems.pageErrors, [])
  assert.deepEqual(problems.foreignRequests, [])
  await context.close()
})

test('bridge calls without the token are refused', async () => {
  const r = await fetch(`${host.url}/__bridge`, { method: 'POST', body: JSON.stringify({ cmd: 'lock_vault', args: {} }) })
  assert.equal(r.status, 403)
})
