// A recording stand-in for the core: every call is kept in order; answers come from handlers
// by call name ("invoke" names, or "bridge:<bridge>.<method>").
import { errorText, setTransport, type CallArgs } from '@/bridge/bridge'

export type Handler = (args: CallArgs) => unknown | Promise<unknown>
export interface RecordedCall {
  cmd: string
  args: CallArgs
}

export function recordingTransport(handlers: Record<string, Handler | unknown> = {}) {
  const calls: RecordedCall[] = []
  setTransport(async (cmd, args) => {
    calls.push({ cmd, args })
    // A write's held batch and its commit, for fakes that answer batches as plain lists: the
    // list becomes the held answer, and the commit (with the outbox rows) succeeds.
    if (cmd === 'bridge:sql.commit' && !(cmd in handlers)) return { ok: { committed: true, error: null } }
    if (!(cmd in handlers)) return { err: `no fake answer for ${cmd}` }
    const h = handlers[cmd]
    try {
      const value = typeof h === 'function' ? await (h as Handler)(args) : h
      if (cmd === 'bridge:sql.batch' && args.hold === true && Array.isArray(value)) return { ok: { results: value, hold: 1 } }
      return { ok: value ?? null }
    } catch (e) {
      return { err: errorText(e) }
    }
  })
  return {
    calls,
    names: () => calls.map((c) => c.cmd),
    set(cmd: string, h: Handler | unknown) {
      handlers[cmd] = h
    },
  }
}
