// A private X display for tests that open real windows; Xvfb picks a free display number. The
// display comes with a session bus of its own: without one, GLib and WebKit start a bus through
// dbus-launch from two threads at once as the window opens, which hung a start on a busy machine.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'

function stopper(child) {
  return async () => {
    if (child.exitCode !== null || child.signalCode !== null) return
    const done = new Promise((ok) => child.once('exit', ok))
    child.kill('SIGTERM')
    await done
  }
}

async function startSessionBus() {
  const child = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  })
  const address = await new Promise((ok, bad) => {
    createInterface({ input: child.stdout }).once('line', ok)
    child.once('exit', (code) => bad(new Error(`dbus-daemon exited with ${code}`)))
  })
  return { address, stop: stopper(child) }
}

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
  const stopDisplay = stopper(child)
  let bus
  try {
    bus = await startSessionBus()
  } catch (e) {
    await stopDisplay()
    throw e
  }
  return {
    display,
    // What a process on this display is started with.
    env: { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus.address },
    async stop() {
      await bus.stop()
      await stopDisplay()
    },
  }
}
