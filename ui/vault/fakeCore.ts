// An in-memory stand-in for the core behind the bridge module, for the vault tests: vault
// snapshot files, the settings store, the data key with a recognisable field cipher, the old key
// file, the sync configuration file and the customers table. Every call is recorded in order.
import { recordingTransport, type Handler } from '@/test/recordingTransport'
import type { CallArgs } from '@/app/bridge'

export const DATA_DIR = '/data'

interface VaultFile {
  password: string
  clients: Record<string, Record<string, number[]>>
}

export interface FakeCustomer {
  id: number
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
}

const LOCKED = 'Vault is locked'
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
    prompts: [...(options.prompts ?? [])],
    promptReasons: [] as string[],
    biometric: options.biometric ?? { isAvailable: false, biometryType: 0 },
    /** Call names that fail once with the given text (for fault injection). */
    failures: new Map<string, string>(),
    /** Call names that answer `skip` more calls, then fail once with the given text. */
    failuresAfter: new Map<string, { skip: number; text: string }>(),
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
    decrypt_data_batch: (a) => {
      const texts = a.ciphertexts as string[]
      if (texts.length > 5000) throw 'ciphertexts: at most 5000 items'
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
    'bridge:sql.load': () => 'sqlite:invoice.db',
    'bridge:sql.select': (a) => {
      if (!/FROM customers/.test(a.query as string)) throw `unexpected select: ${a.query}`
      return state.customers.map((c) => ({ ...c }))
    },
    'bridge:sql.batch': (a) => {
      const statements = a.statements as { query: string; values: (string | null | number)[] }[]
      const next = state.customers.map((c) => ({ ...c }))
      for (const s of statements) {
        if (!/^UPDATE customers SET name = \?, address = \?, postal_code = \?, city = \?, country = \? WHERE id = \?$/.test(s.query))
          throw `unexpected statement: ${s.query}`
        const [n, addr, pc, city, country, id] = s.values
        const row = next.find((c) => c.id === id)
        if (row) Object.assign(row, { name: n, address: addr, postal_code: pc, city, country })
      }
      state.customers = next
      return statements.map(() => ({ rowsAffected: 1, lastInsertId: 0 }))
    },
  }

  const wrapped: Record<string, Handler> = {}
  for (const [cmd, h] of Object.entries(handlers)) {
    wrapped[cmd] = (args) => {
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
      return h(args)
    }
  }
  const recorder = recordingTransport(wrapped)

  return {
    ...recorder,
    state,
    files,
    /** The vault file's snapshot password and stored password, or null when it is missing. */
    vaultFile(fileName: string): { opensWith: string; password: string | null } | null {
      const f = files.get(`${DATA_DIR}/${fileName}`)
      if (!f) return null
      const bytes = f.clients.auth?.user_password
      return { opensWith: f.password, password: bytes ? String.fromCharCode(...bytes) : null }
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
    /** Command and bridge calls that change files or the key, in order. */
    writes(): string[] {
      const writing = /^(bridge:vault\.save|bridge:store\.set|bridge:sql\.batch|delete_vault_file|delete_old_key|derive_and_set_encryption_key|set_encryption_key|lock_vault|sync_save_config|sync_load_config)$/
      return recorder.calls
        .filter((c) => writing.test(c.cmd))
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
