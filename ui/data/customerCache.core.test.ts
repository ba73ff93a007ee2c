// The decrypted-customer cache on the real core: bulk decryption, writes that update it, a lock
// that empties it, writes of another connection that it notices, and an unreadable customer
// that hides nobody else.
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { afterEach, describe, expect, it } from 'vitest'
import { BridgeError, httpTransport, invoke, setTransport } from '@/bridge/bridge'
import * as data from '@/data'
import { exec, row, rows, useCore } from './fixture.core'

const core = useCore()

/** Counts the commands the layer sends from here on, by name. */
function countCalls(): Map<string, number> {
  const host = core.host()
  const inner = httpTransport(host.url, host.token)
  const counts = new Map<string, number>()
  setTransport((cmd, args) => {
    counts.set(cmd, (counts.get(cmd) ?? 0) + 1)
    return inner(cmd, args)
  })
  return counts
}

afterEach(() => {
  const host = core.host()
  setTransport(httpTransport(host.url, host.token))
})

const decryptCalls = (counts: Map<string, number>) => (counts.get('decrypt_data') ?? 0) + (counts.get('decrypt_data_batch') ?? 0)

describe('the decrypted-customer cache', () => {
  it('decrypts a whole list in bulk once; later lists and searches need no decryption', async () => {
    const user = await data.createUser('Bulk')
    const ciphertexts = await Promise.all(Array.from({ length: 120 }, (_, i) => invoke<string>('encrypt_data', { plaintext: `Kunde ${String(i).padStart(3, '0')}` })))
    const city = await invoke<string>('encrypt_data', { plaintext: 'Graz' })
    for (const name of ciphertexts) {
      await exec('INSERT INTO customers (uuid, name, city, created_by) VALUES (?, ?, ?, ?)', [data.newUuid(), name, city, user])
    }
    data.resetDataLayer()
    const counts = countCalls()
    const first = await data.listCustomers(user)
    expect(first.map((c) => c.name)).toEqual(Array.from({ length: 120 }, (_, i) => `Kunde ${String(i).padStart(3, '0')}`))
    expect(first.every((c) => c.city === 'Graz')).toBe(true)
    expect(counts.get('decrypt_data_batch')).toBe(1)
    expect(counts.get('decrypt_data')).toBeUndefined()

    counts.clear()
    expect(await data.listCustomers(user)).toEqual(first)
    expect((await data.globalSearch('graz', user)).filter((r) => r.type === 'customer')).toHaveLength(data.GLOBAL_SEARCH_LIMIT)
    expect((await data.searchCustomers('kunde 11', user)).map((c) => c.name)).toEqual(Array.from({ length: 10 }, (_, i) => `Kunde 11${i}`))
    expect(decryptCalls(counts)).toBe(0)
  })

  it('reads a list of thousands in parts that together hold every customer once', async () => {
    const user = await data.createUser('Many')
    const other = await data.createUser('Other')
    const [even, odd] = await Promise.all(['Even', 'Odd'].map((plaintext) => invoke<string>('encrypt_data', { plaintext })))
    // 2,001 customers of this user (one past two whole parts), their ids interleaved with another user's.
    await exec(
      `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4002)
       INSERT INTO customers (uuid, name, created_by) SELECT 'many-' || i, CASE i % 4 WHEN 0 THEN ? ELSE ? END, CASE i % 2 WHEN 0 THEN ? ELSE ? END FROM n`,
      [even, odd, other, user],
    )
    const stored = (await rows('SELECT id, name FROM customers WHERE created_by = ? ORDER BY id', [user])).map((r) => r.id)
    expect(stored).toHaveLength(2001)
    data.resetDataLayer()
    const listed = await data.listCustomers(user)
    expect(listed.map((c) => c.id).sort((a, b) => a - b)).toEqual(stored)
    expect(new Set(listed.map((c) => c.name))).toEqual(new Set(['Odd']))
    // Names alike: then in id order.
    expect(listed.map((c) => c.id)).toEqual(stored)
  })

  it('a write of the layer updates the cache; a lock empties it', async () => {
    const user = await data.createUser('Writer')
    const anna = await data.createCustomer({ name: 'Anna', city: 'Wien', created_by: user })
    const ben = await data.createCustomer({ name: 'Ben', created_by: user })
    expect((await data.listCustomers(user)).map((c) => c.name)).toEqual(['Anna', 'Ben'])

    const counts = countCalls()
    await data.updateCustomer({ id: anna, name: 'Zora', email: 'z@example.org' })
    const carl = await data.createCustomer({ name: 'Carl', created_by: user })
    await data.deleteCustomer(ben)
    const listed = await data.listCustomers(user)
    expect(listed.map((c) => [c.id, c.name, c.city])).toEqual([[carl, 'Carl', null], [anna, 'Zora', 'Wien']])
    expect(listed[1].email).toBe('z@example.org')
    expect(decryptCalls(counts)).toBe(0)

    await invoke('lock_vault')
    try {
      await expect(data.listCustomers(user)).rejects.toEqual(new BridgeError('Vault is locked'))
      await expect(data.globalSearch('zora', user)).rejects.toEqual(new BridgeError('Vault is locked'))
    } finally {
      await invoke('derive_and_set_encryption_key', { password: 'x' })
    }
    expect((await data.listCustomers(user)).map((c) => c.name)).toEqual(['Carl', 'Zora'])
  })

  it('notices a change written by another connection, as the sync engine writes', async () => {
    const user = await data.createUser('Synced')
    const id = await data.createCustomer({ name: 'Old', created_by: user })
    expect((await data.listCustomers(user))[0].name).toBe('Old')
    const renamed = await invoke<string>('encrypt_data', { plaintext: 'Renamed elsewhere' })
    execFileSync('sqlite3', [join(core.host().dataDir, 'invoice.db'), `UPDATE customers SET name = '${renamed}' WHERE id = ${id}`])
    expect((await data.listCustomers(user))[0].name).toBe('Renamed elsewhere')
  })

  it('an unreadable customer is listed and marked; the others are listed and found', async () => {
    const user = await data.createUser('Mixed')
    await data.createCustomer({ name: 'Fine', email: 'fine@example.org', created_by: user })
    await data.createCustomer({ name: 'Also fine', created_by: user })
    // Written under another key, and not Base64 at all.
    await exec("INSERT INTO customers (uuid, name, email, created_by) VALUES (?, 'bm90IGEgY2lwaGVydGV4dA==', 'lost@example.org', ?)", [data.newUuid(), user])
    await exec("INSERT INTO customers (uuid, name, city, created_by) VALUES (?, ?, 'not base64!', ?)", [data.newUuid(), await invoke<string>('encrypt_data', { plaintext: 'Half' }), user])

    const listed = await data.listCustomers(user)
    expect(listed.map((c) => [c.name, c.unreadable ?? false])).toEqual([
      ['Also fine', false],
      ['Fine', false],
      ['Half', true],
      [null, true],
    ])
    expect(listed[2].city).toBeNull()
    expect(listed[3].email).toBe('lost@example.org')
    expect((await data.globalSearch('fine', user)).map((r) => r.title)).toEqual(['Also fine', 'Fine'])
    expect(await data.searchCustomers('example.org', user)).toHaveLength(1)
    await expect(data.getCustomer(listed[3].id)).rejects.toBe('Decryption failed - invalid key or corrupted data')
  })

  it('refuses a customer without a name and writes nothing', async () => {
    const user = await data.createUser('Strict')
    const id = await data.createCustomer({ name: 'Named', created_by: user })
    for (const name of ['', '   ']) {
      await expect(data.createCustomer({ name, created_by: user })).rejects.toBe(data.CUSTOMER_NAME_REQUIRED)
      await expect(data.updateCustomer({ id, name })).rejects.toBe(data.CUSTOMER_NAME_REQUIRED)
    }
    expect((await data.listCustomers(user)).map((c) => c.name)).toEqual(['Named'])
    expect((await data.getCustomer(id))!.name).toBe('Named')
    // An absent or null name keeps the stored one.
    await data.updateCustomer({ id, name: null as unknown as string, city: 'Linz' })
    expect(await data.getCustomer(id)).toMatchObject({ name: 'Named', city: 'Linz' })
    expect((await row('customers', id)).name).not.toBe('Named')
  })
})
