// The script the executable embeds, as the build makes it: it runs as a classic script in the
// shell's world, so it must hold everything it uses and leave nothing behind but its listeners.
import { resolve } from 'node:path'
import { runInNewContext } from 'node:vm'
import { build, type Rolldown } from 'vite'
import { beforeAll, describe, expect, it } from 'vitest'

const root = resolve(__dirname, '../..')
let script: string

beforeAll(async () => {
  const out = (await build({ configFile: resolve(root, 'vite.shell.config.ts'), build: { write: false } })) as
    | Rolldown.RolldownOutput
    | Rolldown.RolldownOutput[]
  const chunks = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output)
  expect(chunks.map((c) => c.fileName)).toEqual(['bridge-world.js'])
  script = (chunks[0] as Rolldown.OutputChunk).code
}, 120_000)

describe('the embedded bridge script', () => {
  it('runs on its own as a classic script, leaves no names behind and carries a call', async () => {
    const win = new EventTarget() as EventTarget & { webkit?: unknown }
    const posted: string[] = []
    win.webkit = { messageHandlers: { velmora: { postMessage: async (text: string) => (posted.push(text), '{"ok":1}') } } }
    const world: Record<string, unknown> = { window: win, CustomEvent }
    const before = Object.keys(world)
    runInNewContext(script, world)
    expect(Object.keys(world)).toEqual(before)

    const answer = new Promise((ok) => win.addEventListener('velmora-answer-3', (e) => ok((e as CustomEvent).detail)))
    win.dispatchEvent(new CustomEvent('velmora-call', { detail: '3 {"cmd":"x","args":{}}' }))
    expect(await answer).toBe('{"ok":1}')
    expect(posted).toEqual(['{"cmd":"x","args":{}}'])
  })
})
