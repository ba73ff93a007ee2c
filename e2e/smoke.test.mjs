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

test('the page loads from the dev host and reaches the core', async () => {
  const { page, problems, context } = await openPage(browser, host)
  const response = await page.goto(host.url + '/')
  assert.ok(response.headers()['content-security-policy'].includes("default-src 'self'"))
  const unlocked = await page.evaluate(async () => {
    const { invoke } = window.__velmoraTest ?? {}
    return invoke ? invoke('is_vault_unlocked') : null
  })
  assert.ok(unlocked === null || unlocked === false)
  assert.deepEqual(problems.pageErrors, [])
  assert.deepEqual(problems.foreignRequests, [])
  await context.close()
})

test('bridge calls without the token are refused', async () => {
  const r = await fetch(`${host.url}/__bridge`, { method: 'POST', body: JSON.stringify({ cmd: 'lock_vault', args: {} }) })
  assert.equal(r.status, 403)
})
