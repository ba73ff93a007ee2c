// An in-memory stand-in for the core behind the bridge module, for the vault tests: vault
// snapshot files, the settings store, the data key with a recognisable field cipher, the old key
// file, the sync configuration file and the customers table. Every call is recorded in order.
import { recordingTransport, type Handler } from '@/test/recordingTransport'
import type { CallArgs } from '@/bridge/bridge'

export const DATA_DIR = '/data'

interface VaultFile {
  password: string
  clients: Record<string, Record<string, number[]>>
}

export interface FakeCustomer {
  id: number
  uuid?: string
  updated_at?: string
  name: string | null
  address: string | null
  postal_code: string | null
  city: string | null
  country: string | null
}

export interface FakeCoreOptions {
  biometric?: { isAvailable: boolean; biometryType: number }
  /** Outcomes of the biometric prompts, in order; true when none is left. */
  prompts?: boolean[]
  settings?: Record<string, unknown>
  oldKey?: string
  /** A start after `previous` ended: its files, data and settings, without its key or memory. */
  previous?: FakeCore
}

const LOCKED = 'Vault is locked'
const FIELDS = ['name', 'address', 'postal_code', 'city', 'country'] as const
const BAD_KEY = 'Decryption failed - invalid key or corrupted data'

export function fakeCore(options: FakeCoreOptions = {}) {
  const files = new Map<string, VaultFile>()
  const snapshots = new Map<number, { path: string; content: VaultFile }>()
  let nextSnapshot = 1
  const settings: Record<string, unknown> | null = options.settings ? { ...options.settings } : null
  const state = {
    settings,
    key: null as string | null,
    oldKey: options.oldKey ?? null,
    syncFile: null as string | null,
    syncMemory: null as string | null,
    customers: [] as FakeCustomer[],
    /** Outbox rows written: the customer each names and its payload. */
    outbox: [] as { entity_uuid: string; entity_type: string; payload: string }[],
    /** Set by `crash`: every later call fails and changes nothing, as in a process that ended. */
    dead: false,
    prompts: [...(options.prompts ?? [])],
    promptReasons: [] as string[],
    biometric: options.biometric ?? { isAvailable: false, biometryType: 0 },
    /** Call names that fail once with the given text (for fault injection). */
    failures: new Map<string, string>(),
    /** Call names that answer `skip` more calls, then fail once with the given text. */
    failuresAfter: new Map<string, { skip: number; text: string }>(),
    /** The call after which the process ends: it takes effect, its answer never comes. */
    crashAfter: null as { cmd: string; skip: number } | null,
  }
  if (options.previous) {
    const before = options.previous
    for (const [path, file] of before.files) files.set(path, JSON.parse(JSON.stringify(file)))
    state.settings = before.state.settings ? { ...before.state.settings } : null
    state.oldKey = before.state.oldKey
    state.syncFile = before.state.syncFile
    state.customers = before.state.customers.map((c) => ({ ...c }))
    state.outbox = [...before.state.outbox]
    state.biometric = before.state.biometric
  }

  const clone = (v: VaultFile): VaultFile => JSON.parse(JSON.stringify(v))
  const snapshot = (args: CallArgs) => {
    const s = snapshots.get(args.snapshot as number)
    if (!s) throw 'unknown snapshot'
    return s
  }
  const encrypt = (plain: string) => (plain === '' ? '' : `enc[${state.key}]${plain}`)
  const decrypt = (cipher: string) => {
    if (cipher === '') return ''
    if (!state.key) throw LOCKED
    const prefix = `enc[${state.key}]`
    if (!cipher.startsWith(prefix)) throw BAD_KEY
    return cipher.slice(prefix.length)
  }
  const vaultNames = ['vault.hold', 'vault-biometric.hold', 'vault-password.hold']
  const checkName = (args: CallArgs) => {
    const f = args.filename as string
    if (!vaultNames.includes(f)) throw 'Invalid vault filename'
    return `${DATA_DIR}/${f}`
  }

  const handlers: Record<string, Handler> = {
    'bridge:path.app_data_dir': () => DATA_DIR,
    'bridge:vault.initialize': (a) => {
      const path = a.snapshotPath as string
      const existing = a.replace === true ? undefined : files.get(path)
      if (existing && existing.password !== a.password) throw 'wrong vault password'
      const id = nextSnapshot++
      snapshots.set(id, { path, content: existing ? clone(existing) : { password: a.password as string, clients: {} } })
      return id
    },
    'bridge:vault.load_client': (a) => {
      if (!snapshot(a).content.clients[a.client as string]) throw 'client not found'
      return null
    },
    'bridge:vault.create_client': (a) => {
      snapshot(a).content.clients[a.client as string] = {}
      return null
    },
    'bridge:vault.get_store_record': (a) => snapshot(a).content.clients[a.client as string]?.[a.key as string] ?? null,
    'bridge:vault.save_store_record': (a) => {
      const bytes = a.value as number[]
      if (bytes.some((b) => !Number.isInteger(b) || b < 0 || b > 255)) throw 'invalid byte value'
      snapshot(a).content.clients[a.client as string][a.key as string] = [...bytes]
      return null
    },
    'bridge:vault.save': (a) => {
      const s = snapshot(a)
      files.set(s.path, clone(s.content))
      return null
    },
    'bridge:store.load': (a) => {
      if (a.path !== 'settings.json') throw 'unexpected store file'
      return 7
    },
    'bridge:store.get': (a) => state.settings?.[a.key as string] ?? null,
    'bridge:store.set': (a) => {
      state.settings ??= {}
      state.settings[a.key as string] = a.value
      return null
    },
    'bridge:biometric.status': () => state.biometric,
    'bridge:biometric.authenticate': (a) => {
      state.promptReasons.push(a.reason as string)
      const ok = state.prompts.length ? state.prompts.shift() : true
      if (!ok) throw 'User cancelled'
      return null
    },
    vault_exists: () => vaultNames.some((n) => files.has(`${DATA_DIR}/${n}`)),
    vault_file_exists: (a) => files.has(checkName(a)),
    delete_vault_file: (a) => {
      files.delete(checkName(a))
      return null
    },
    old_key_exists: () => state.oldKey !== null,
    read_old_key: () => {
      if (state.oldKey === null) throw 'Old key file does not exist'
      return state.oldKey
    },
    delete_old_key: () => {
      state.oldKey = null
      return null
    },
    derive_and_set_encryption_key: (a) => {
      state.key = `pw:${a.password as string}`
      return null
    },
    set_encryption_key: (a) => {
      state.key = `raw:${a.keyBase64 as string}`
      return null
    },
    lock_vault: () => {
      state.key = null
      return null
    },
    is_vault_unlocked: () => state.key !== null,
    encrypt_data: (a) => {
      if (a.plaintext !== '' && !state.key) throw LOCKED
      return encrypt(a.plaintext as string)
    },
    decrypt_data: (a) => decrypt(a.ciphertext as string),
    encrypt_data_batch: (a) => {
      const texts = a.plaintexts as string[]
      if (texts.length > __MAX_DECRYPT_BATCH__) throw `plaintexts: at most ${__MAX_DECRYPT_BATCH__} items`
      if (!state.key && texts.some((t) => t !== '')) throw LOCKED
      return texts.map((t) => ({ ok: encrypt(t) }))
    },
    decrypt_data_batch: (a) => {
      const texts = a.ciphertexts as string[]
      if (texts.length > __MAX_DECRYPT_BATCH__) throw `ciphertexts: at most ${__MAX_DECRYPT_BATCH__} items`
      if (!state.key && texts.some((t) => t !== '')) throw LOCKED
      return texts.map((t, i) => {
        try {
          return { ok: decrypt(t) }
        } catch (e) {
          return { err: `ciphertexts[${i}]: ${e as string}` }
        }
      })
    },
    sync_config_exists: () => state.syncFile !== null,
    sync_load_config: () => {
      if (state.syncFile === null) return false
      state.syncMemory = decrypt(state.syncFile)
      return true
    },
    sync_save_config: () => {
      if (state.syncMemory === null) throw 'Sync not configured'
      if (!state.key) throw LOCKED
      state.syncFile = encrypt(state.syncMemory)
      return null
    },
    'bridge:sql.load': () => `sqlite:${__DATABASE_NAME__}`,
    'bridge:sql.select': (a) => {
      if (!/FROM customers/.test(a.query as string)) throw `unexpected select: ${a.query}`
      return state.customers.map((c) => ({ ...c }))
    },
    'bridge:sql.execute': (a) => {
      const q = a.query as string
      if (/^CREATE TABLE IF NOT EXISTS sync_outbox/.test(q)) return { rowsAffected: 0, lastInsertId: 0 }
      if (/^INSERT INTO sync_outbox/.test(q)) return insertOutbox(a.values as (string | number)[])
      throw `unexpected statement: ${q}`
    },
    'bridge:sql.batch': (a) => {
      const run = runStatements(a.statements as Statement[], state.customers, state.outbox)
      // A held batch changes nothing until its commit: a process that ends before it loses it.
      if (a.hold === true) {
        held = { token: ++holds, ...run }
        return { results: run.results, hold: held.token }
      }
      state.customers = run.customers
      state.outbox = run.outbox
      return run.results
    },
    'bridge:sql.commit': (a) => {
      if (!held || held.token !== a.hold) throw 'The write was given up before it was committed: it was held open too long'
      const { customers, outbox } = runStatements(a.statements as Statement[], held.customers, held.outbox)
      held = null
      state.customers = customers
      state.outbox = outbox
      return { committed: true, error: null }
    },
  }

  type Statement = { query: string; values: (string | null | number)[] }
  let held: { token: number; customers: typeof state.customers; outbox: typeof state.outbox } | null = null
  let holds = 0
  /** The statements of one transaction on copies of the rows: the customer re-encryption and
   *  outbox rows the data layer writes. */
  function runStatements(statements: Statement[], customers: typeof state.customers, outboxRows: typeof state.outbox) {
    const next = customers.map((c) => ({ ...c }))
    const outbox = [...outboxRows]
    const results = statements.map((s) => {
      if (/^INSERT INTO sync_outbox/.test(s.query)) {
        const [, uuid, type, , payload] = s.values as string[]
        outbox.push({ entity_uuid: uuid, entity_type: type, payload })
        return { rowsAffected: 1, lastInsertId: outbox.length }
      }
      const update = /^UPDATE customers SET name = \?, address = \?, postal_code = \?, city = \?, country = \? WHERE id = \? AND updated_at IS \?$/
      if (!update.test(s.query)) throw `unexpected statement: ${s.query}`
      const [n, addr, pc, city, country, id, updatedAt] = s.values
      const row = next.find((c) => c.id === id)
      if (!row || row.updated_at !== updatedAt) return { rowsAffected: 0, lastInsertId: 0 }
      Object.assign(row, { name: n, address: addr, postal_code: pc, city, country })
      return { rowsAffected: 1, lastInsertId: 0 }
    })
    return { customers: next, outbox, results }
  }

  function insertOutbox(values: (string | number)[]) {
    const [, uuid, type, , payload] = values as string[]
    state.outbox.push({ entity_uuid: uuid, entity_type: type, payload })
    return { rowsAffected: 1, lastInsertId: state.outbox.length }
  }

  const wrapped: Record<string, Handler> = {}
  for (const [cmd, h] of Object.entries(handlers)) {
    wrapped[cmd] = (args) => {
      if (state.dead) throw 'the process has ended'
      const failure = state.failures.get(cmd)
      if (failure !== undefined) {
        state.failures.delete(cmd)
        throw failure
      }
      const later = state.failuresAfter.get(cmd)
      if (later && later.skip-- === 0) {
        state.failuresAfter.delete(cmd)
        throw later.text
      }
      const crash = state.crashAfter
      if (crash && crash.cmd === cmd && crash.skip-- === 0) {
        const done = h(args)
        state.dead = true
        return Promise.resolve(done).then(() => {
          throw 'the process has ended'
        })
      }
      return h(args)
    }
  }
  const recorder = recordingTransport(wrapped)

  return {
    ...recorder,
    state,
    files,
    /** The vault file's snapshot password and stored password, or null when it is missing. */
    vaultFile(fileName: string): { opensWith: string; password: string | null; next?: string } | null {
      const f = files.get(`${DATA_DIR}/${fileName}`)
      if (!f) return null
      const bytes = f.clients.auth?.user_password
      const next = f.clients.auth?.next_password
      return {
        opensWith: f.password,
        password: bytes ? String.fromCharCode(...bytes) : null,
        ...(next ? { next: String.fromCharCode(...next) } : {}),
      }
    },
    putVault(fileName: string, opensWith: string, password: string) {
      files.set(`${DATA_DIR}/${fileName}`, {
        password: opensWith,
        clients: { auth: { user_password: [...password].map((c) => c.charCodeAt(0)) } },
      })
    },
    /** Stores customers as the app would have: protected fields under the given key. */
    addCustomer(id: number, plain: Omit<FakeCustomer, 'id'>, key: string) {
      const enc = (v: string | null) => (v ? `enc[${key}]${v}` : v)
      state.customers.push({
        id,
        uuid: `uuid-${id}`,
        updated_at: '2025-01-01T00:00:00.000Z',
        name: enc(plain.name),
        address: enc(plain.address),
        postal_code: enc(plain.postal_code),
        city: enc(plain.city),
        country: enc(plain.country),
      })
    },
    /** A customer's fields as readable under the given key (null where not readable). */
    readCustomer(id: number, key: string) {
      const row = state.customers.find((c) => c.id === id)!
      const prefix = `enc[${key}]`
      const read = (v: string | null) => (v === null || v === '' ? v : v.startsWith(prefix) ? v.slice(prefix.length) : undefined)
      return { name: read(row.name), address: read(row.address), postal_code: read(row.postal_code), city: read(row.city), country: read(row.country) }
    },
    /** The calls that changed a file or the data, in order, each with its occurrence among the
     *  calls of its name: the steps after which a process can end. */
    writeSteps(): { cmd: string; occurrence: number; label: string }[] {
      const seen = new Map<string, number>()
      const steps: { cmd: string; occurrence: number; label: string }[] = []
      for (const c of recorder.calls) {
        const occurrence = (seen.get(c.cmd) ?? 0) + 1
        seen.set(c.cmd, occurrence)
        // A held batch changes nothing by itself: its commit is the step.
        if (!/^(bridge:vault\.save|bridge:sql\.batch|bridge:sql\.commit|sync_save_config)$/.test(c.cmd)) continue
        if (c.cmd === 'bridge:sql.batch' && c.args.hold === true) continue
        let label = c.cmd.replace(/^bridge:/, '')
        if (c.cmd === 'bridge:sql.batch') {
          const queries = (c.args.statements as { query: string }[]).map((st) => st.query)
          label = queries.every((q) => /^INSERT INTO sync_outbox/.test(q)) ? 'outbox rows' : 'customers'
        }
        if (c.cmd === 'bridge:sql.commit') label = 'customers'

        if (c.cmd === 'bridge:vault.save') {
          const content = snapshots.get(c.args.snapshot as number)!
          const auth = content.content.clients.auth ?? {}
          const text = (b?: number[]) => (b ? String.fromCharCode(...b) : '')
          label = `save ${content.path.slice(DATA_DIR.length + 1)} holding ${text(auth.user_password)}`
          if (auth.next_password) label += ` and next ${text(auth.next_password)}`
        }
        steps.push({ cmd: c.cmd, occurrence, label })
      }
      return steps
    },
    /** Command and bridge calls that change files or the key, in order. */
    writes(): string[] {
      const writing = /^(bridge:vault\.save|bridge:store\.set|bridge:sql\.batch|delete_vault_file|delete_old_key|derive_and_set_encryption_key|set_encryption_key|lock_vault|sync_save_config|sync_load_config)$/
      // The outbox's own writes are left out: they may come in their write's transaction or after it.
      const outboxOnly = (c: { cmd: string; args: CallArgs }) =>
        c.cmd === 'bridge:sql.batch' &&
        (c.args.statements as { query: string }[]).every((s) => /^INSERT INTO sync_outbox/.test(s.query))
      return recorder.calls
        .filter((c) => writing.test(c.cmd) && !outboxOnly(c))
        .map((c) => {
          if (c.cmd === 'bridge:vault.save') return `save ${snapshots.get(c.args.snapshot as number)?.path.slice(DATA_DIR.length + 1)}`
          if (c.cmd === 'delete_vault_file') return `delete ${c.args.filename as string}`
          if (c.cmd === 'bridge:store.set') return `set ${c.args.key as string}`
          if (c.cmd === 'derive_and_set_encryption_key') return `derive ${c.args.password as string}`
          return c.cmd.replace(/^bridge:/, '')
        })
    },
  }
}

export type FakeCore = ReturnType<typeof fakeCore>
