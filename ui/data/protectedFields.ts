// The protected customer fields are ciphertext under the installed data key. Moving them to
// another key takes a few calls, and between the key's change and the rows' commit the two
// disagree: a customer read then would not open, and one written then would be overwritten or
// left under the other key. So the move runs alone: it waits for the readers and writers under
// way, and those that come meanwhile wait for it.

let users = 0
let drained: (() => void) | null = null
let moving: Promise<void> | null = null

/** Runs `work`, which reads or writes protected fields, outside any move of them. `work` must
 *  not call another function that holds the fields: a move waiting in between would wait for
 *  the outer call, and the inner one for the move. */
export async function usingProtectedFields<T>(work: () => Promise<T>): Promise<T> {
  while (moving) await moving
  users++
  try {
    return await work()
  } finally {
    if (--users === 0) drained?.()
  }
}

/** Runs `work`, which moves every protected field to another key, with no other user of them. */
export async function movingProtectedFields<T>(work: () => Promise<T>): Promise<T> {
  while (moving) await moving
  let done!: () => void
  moving = new Promise<void>((resolve) => (done = resolve))
  try {
    if (users > 0) await new Promise<void>((resolve) => (drained = resolve))
    drained = null
    return await work()
  } finally {
    moving = null
    done()
  }
}
