// A nats-server with JetStream for the tests that run devices of the real core against each
// other (vitest project "core"): a fresh store folder, a free loopback port that the server picks
// and logs, stopped by its PID.
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'

export interface NatsServer {
  url: string
  stop(): Promise<void>
}

export async function startNatsServer(): Promise<NatsServer> {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-nats-'))
  const child = spawn('nats-server', ['-a', '127.0.0.1', '-p', '-1', '-js', '-sd', join(dir, 'store')], {
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  const url = await new Promise<string>((ok, bad) => {
    const lines = createInterface({ input: child.stderr! })
    lines.on('line', (line) => {
      const found = /Listening for client connections on (127\.0\.0\.1:\d+)/.exec(line)
      if (found) ok(`nats://${found[1]}`)
    })
    child.once('error', bad)
    child.once('exit', (code) => bad(new Error(`nats-server exited with ${code}`)))
  })
  return {
    url,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const done = new Promise((ok) => child.once('exit', ok))
        child.kill('SIGTERM')
        await done
      }
      rmSync(dir, { recursive: true, force: true })
    },
  }
}
