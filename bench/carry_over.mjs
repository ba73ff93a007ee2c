// What a password change costs in bridge calls: the customers' protected fields read under the
// old key and written under the new one, one call per field both ways (as before), against one
// bulk read per 5000 fields and 64 encryptions in flight (as ui/vault/carryOver.ts does now).
// Both sides make their calls through the dev host, alternating round by round.
//
//   node bench/carry_over.mjs [--customers N] [--rounds N]      (after make build)
import { startDevHost } from '../e2e/harness.mjs'

const args = process.argv.slice(2)
const option = (name, fallback) => Number(args[args.indexOf(name) + 1]) || fallback
const CUSTOMERS = option('--customers', 2000)
const ROUNDS = option('--rounds', 5)
const FIELDS = ['name', 'address', 'postal_code', 'city', 'country']
const BATCH = 5000
const IN_FLIGHT = 64

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

const host = await startDevHost({ biometric: 'scripted' })
try {
  await host.call('derive_and_set_encryption_key', { password: 'bench-password' })
  const stored = []
  for (let i = 0; i < CUSTOMERS; i++) for (const f of FIELDS) stored.push(await host.call('encrypt_data', { plaintext: `${f} ${i}` }))

  async function perField() {
    const plain = []
    for (const ciphertext of stored) plain.push(await host.call('decrypt_data', { ciphertext }))
    const out = []
    for (const plaintext of plain) out.push(await host.call('encrypt_data', { plaintext }))
    return out
  }

  async function bulk() {
    const plain = []
    for (let i = 0; i < stored.length; i += BATCH) {
      for (const answer of await host.call('decrypt_data_batch', { ciphertexts: stored.slice(i, i + BATCH) })) plain.push(answer.ok)
    }
    const out = new Array(plain.length)
    let next = 0
    const worker = async () => {
      while (next < plain.length) {
        const i = next++
        out[i] = await host.call('encrypt_data', { plaintext: plain[i] })
      }
    }
    await Promise.all(Array.from({ length: IN_FLIGHT }, worker))
    return out
  }

  const timed = async (run) => {
    const start = performance.now()
    const out = await run()
    if (out.length !== stored.length || out.some((c) => typeof c !== 'string')) throw new Error('a field was not carried over')
    return performance.now() - start
  }

  const ratios = []
  for (let round = 0; round < ROUNDS; round++) {
    // Alternate which side goes first, so neither always meets a warmer core.
    let old, now
    if (round % 2 === 0) {
      old = await timed(perField)
      now = await timed(bulk)
    } else {
      now = await timed(bulk)
      old = await timed(perField)
    }
    ratios.push(old / now)
    console.error(`round ${round + 1}: per field ${old.toFixed(0)} ms, bulk ${now.toFixed(0)} ms`)
  }
  console.log(
    `carry-over of ${CUSTOMERS} customers (${stored.length} fields): per field / bulk = ${median(ratios).toFixed(2)} (min ${Math.min(...ratios).toFixed(2)}, max ${Math.max(...ratios).toFixed(2)})`,
  )
} finally {
  await host.stop()
}
