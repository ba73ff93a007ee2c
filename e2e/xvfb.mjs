// A private X display for tests that open real windows; Xvfb picks a free display number.
import { spawn } from 'node:child_process'

export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  })
  const display = await new Promise((ok, bad) => {
    let text = ''
    child.stdio[3].on('data', (d) => {
      text += d
      if (text.includes('\n')) ok(':' + text.trim())
    })
    child.once('exit', (code) => bad(new Error(`Xvfb exited with ${code}`)))
  })
  return {
    display,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return
      const done = new Promise((ok) => child.once('exit', ok))
      child.kill('SIGTERM')
      await done
    },
  }
}
