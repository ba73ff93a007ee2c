// The outbox table as the interface makes it again when it is gone is the table the migrations
// made: the same columns with the same types, defaults and constraints, in the same order.
import { describe, expect, it } from 'vitest'
import * as data from '@/data'
import { exec, rows, useCore } from './fixture.core'

useCore()

/** The table as SQLite keeps it: its columns, and its statement with the blanks made plain. */
async function outboxTable() {
  const [table] = await rows("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'sync_outbox'")
  return {
    columns: await rows('SELECT cid, name, type, "notnull", dflt_value, pk FROM pragma_table_info(\'sync_outbox\')'),
    statement: String(table?.sql)
      .replace(/\s+/g, ' ')
      .replace(/\( /g, '(')
      .replace(/ \)/g, ')'),
  }
}

describe('the outbox table', () => {
  it('made again by the interface is the table the migrations made', async () => {
    // The table at hand is still the migrations': they also gave it indexes, the interface none.
    const indexes = async () => (await rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'sync_outbox' AND sql IS NOT NULL")).length
    expect(await indexes()).toBeGreaterThan(0)
    const migrated = await outboxTable()
    expect(migrated.columns).toHaveLength(11)

    await exec('DROP TABLE sync_outbox')
    data.resetDataLayer()
    await data.ensureSyncOutbox()
    expect(await indexes()).toBe(0)
    expect(await outboxTable()).toEqual(migrated)
  })
})
