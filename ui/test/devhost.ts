// Starts the real dev host on a temporary data folder for tests that run the interface's
// modules over the real core (vitest project "core").
import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { BridgeError, httpTransport, setTransport, type CallArgs } from '@/bridge/bridge'

export interface DevHost {
  url: string
  token: string
  dataDir: string
  saveDir: string
  call<T = unknown>(cmd: string, args?: CallArgs): Promise<T>
  stop(): Promise<void>
  /** Ends the host at once with SIGKILL, as a crash or a power cut would; the data folder stays. */
  kill(): Promise<void>
}

export function devhostBinary(): string {
  return resolve(process.env.VELMORA_BUILD ?? 'build', 'velmora-devhost')
}

export async function startDevHost(
  options: {
    dataDir?: string
    biometric?: 'none' | 'scripted'
    install?: boolean
    /** Runs the host as this user (when the tests run as root), to whom a folder's mode applies. */
    user?: { uid: number; gid: number }
  } = {},
): Promise<DevHost> {
  const binary = devhostBinary()
  // Without this the test fails on a spawn error that does not say what to do.
  if (!existsSync(binary)) {
    throw new Error(`The dev host ${binary} is missing: run \`make build\` first (VELMORA_BUILD names another build folder)`)
  }
  const own = !options.dataDir
  const dataDir = options.dataDir ?? mkdtempSync(join(tmpdir(), 'velmora-data-'))
  const saveDir = mkdtempSync(join(tmpdir(), 'velmora-save-'))
  const child: ChildProcess = spawn(
    binary,
    ['--data-dir', dataDir, '--save-dir', saveDir, '--biometric', options.biometric ?? 'scripted'],
    { stdio: ['ignore', 'pipe', 'inherit'], ...(options.user ?? {}) },
  )
  const first = await new Promise<string>((ok, bad) => {
    const lines = createInterface({ input: child.stdout! })
    lines.once('line', ok)
    child.once('exit', (code) => bad(new Error(`dev host exited with ${code}`)))
  })
  const [, url, token] = first.split(' ')
  const transport = httpTransport(url, token)
  if (options.install !== false) setTransport(transport)
  return {
    url,
    token,
    dataDir,
    saveDir,
    async call<T>(cmd: string, args: CallArgs = {}) {
      const answer = await transport(cmd, args)
      if ('err' in answer) throw new BridgeError(answer.err)
      return answer.ok as T
    },
    async kill() {
      if (child.exitCode === null && child.signalCode === null) {
        const done = new Promise((ok) => child.once('exit', ok))
        child.kill('SIGKILL')
        await done
      }
      setTransport(null)
      rmSync(saveDir, { recursive: true, force: true })
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const done = new Promise((ok) => child.once('exit', ok))
        child.kill('SIGTERM')
        await done
      }
      setTransport(null)
      rmSync(saveDir, { recursive: true, force: true })
      if (own) rmSync(dataDir, { recursive: true, force: true })
    },
  }
}
