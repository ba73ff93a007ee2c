// Writes ui/styles/paper-texture.png: 256 x 256 pixels of faint grey noise with an alpha
// channel, tiled behind the main area. Seeded, so the file (and its hashed name) is stable.
import { writeFileSync } from 'node:fs'
import { deflateSync } from 'node:zlib'

const size = 256
let seed = 0x5eed1234
function random() {
  // xorshift32
  seed ^= seed << 13
  seed ^= seed >>> 17
  seed ^= seed << 5
  return (seed >>> 0) / 0x100000000
}

const raw = Buffer.alloc(size * (1 + size * 4))
for (let y = 0; y < size; y++) {
  const row = y * (1 + size * 4)
  raw[row] = 0 // no filter
  for (let x = 0; x < size; x++) {
    const p = row + 1 + x * 4
    const grey = random() < 0.5 ? 0 : 255
    raw[p] = raw[p + 1] = raw[p + 2] = grey
    raw[p + 3] = Math.floor(random() * 10) // alpha 0..9 of 255: barely visible grain
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
function crc32(buf) {
  let c = 0xffffffff
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
function chunk(type, data) {
  const len = Buffer.alloc(4)
  len.writeUInt32BE(data.length)
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(body))
  return Buffer.concat([len, body, crc])
}

const header = Buffer.alloc(13)
header.writeUInt32BE(size, 0)
header.writeUInt32BE(size, 4)
header[8] = 8 // bit depth
header[9] = 6 // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', header),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
])
const out = new URL('../ui/styles/paper-texture.png', import.meta.url)
writeFileSync(out, png)
console.log(`wrote ${out.pathname} (${png.length} bytes)`)
