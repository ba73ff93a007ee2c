/*
 * Builds, encodes and packs whole-data-set snapshots. An empty envelope carries a device id, an
 * HLC cursor and an RFC 3339 export time; its JSON text round-trips with a version gate. Packing
 * writes a single gzip member through a zlib stream, feeding input in pieces of at most kMaxFeed
 * and draining output through a 64 KiB stack buffer. Unpacking reverses this, refuses content
 * beyond a byte cap as it grows, and validates the result as UTF-8.
 */
#include "sync/snapshot.h"

#include <zlib.h>

#include <cstdio>
#include <limits>
#include <memory>

#include "base/clock.h"
#include "base/time_text.h"
#include "base/utf8.h"

namespace velmora::sync::snapshot {

namespace {

// Prefers the message zlib left in the stream; the fixed texts only cover codes that came without
// one, such as a failed init.
std::string zlib_cause(int code, const z_stream& zs) {
  if (zs.msg) return zs.msg;
  switch (code) {
    case Z_MEM_ERROR:
      return "out of memory";
    case Z_BUF_ERROR:
      return "unexpected end of input";
    case Z_DATA_ERROR:
      return "invalid compressed data";
    case Z_STREAM_ERROR:
      return "invalid stream state";
    default:
      return "zlib error " + std::to_string(code);
  }
}

// Owns a deflate stream. live turns true only after deflateInit2 succeeds, so an early failure
// return never calls deflateEnd on an uninitialised stream.
struct Deflater {
  z_stream zs{};
  bool live = false;
  ~Deflater() {
    if (live) deflateEnd(&zs);
  }
};

struct Inflater {
  z_stream zs{};
  bool live = false;
  ~Inflater() {
    if (live) inflateEnd(&zs);
  }
};

// Output drain size; each call in either direction keeps one such buffer on its stack.
constexpr std::size_t kChunk = 64 * 1024;
// zlib counts in uInt; feed larger inputs in pieces.
constexpr std::size_t kMaxFeed = std::numeric_limits<uInt>::max() / 2;

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time) { return time_text::rfc3339(time); }

protocol::SnapshotData create_empty_snapshot(std::string device_id, hlc::HLC stamp) {
  return create_empty_snapshot(std::move(device_id), std::move(stamp), clock::now());
}

protocol::SnapshotData create_empty_snapshot(std::string device_id, hlc::HLC stamp,
                                             std::chrono::system_clock::time_point exported_at) {
  protocol::SnapshotData s;
  s.version = kSupportedVersion;
  s.exported_at = rfc3339_utc(exported_at);
  s.device_id = std::move(device_id);
  s.hlc_cursor = std::move(stamp);
  return s;
}

Result<std::vector<std::uint8_t>> serialize_snapshot(const protocol::SnapshotData& snapshot) {
  auto text = protocol::to_json_text(snapshot);
  if (!text) return fail("Failed to serialize snapshot: " + text.error());
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

Result<protocol::SnapshotData> deserialize_snapshot(std::string_view json) {
  auto s = protocol::parse_snapshot_data(json);
  if (!s) return fail("Failed to deserialize snapshot: " + s.error());
  // Only newer versions are refused; any version up to kSupportedVersion passes through.
  if (s->version > kSupportedVersion) {
    return fail("Snapshot version " + std::to_string(s->version) + " is newer than supported version " +
                std::to_string(kSupportedVersion));
  }
  return s;
}

Result<std::vector<std::uint8_t>> compress_snapshot(std::span<const std::uint8_t> bytes) {
  Deflater d;
  // windowBits 15 + 16 asks for a gzip wrapper instead of zlib's.
  int rc = deflateInit2(&d.zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return fail("Compression failed: " + zlib_cause(rc, d.zs));
  d.live = true;
  gz_header header{};
  header.os = 255;  // unknown: the same bytes on every platform
  rc = deflateSetHeader(&d.zs, &header);
  if (rc != Z_OK) return fail("Compression failed: " + zlib_cause(rc, d.zs));

  std::vector<std::uint8_t> out;
  // A guess of a quarter of the input plus header room; it only saves reallocations, and the
  // vector still grows as needed.
  out.reserve(bytes.size() / 4 + 64);
  std::uint8_t chunk[kChunk];
  std::size_t offset = 0;
  // Drains deflate until a call leaves output space unused, which is how zlib shows it has emitted
  // all it can for this flush mode. Each pass appends exactly the bytes written into chunk.
  auto pump = [&](int flush) -> int {
    int r;
    do {
      d.zs.next_out = chunk;
      d.zs.avail_out = kChunk;
      r = deflate(&d.zs, flush);
      if (r == Z_STREAM_ERROR) return r;
      out.insert(out.end(), chunk, chunk + (kChunk - d.zs.avail_out));
    } while (d.zs.avail_out == 0);
    return r;
  };
  while (offset < bytes.size()) {
    std::size_t n = std::min(kMaxFeed, bytes.size() - offset);
    d.zs.next_in = const_cast<Bytef*>(bytes.data() + offset);
    d.zs.avail_in = static_cast<uInt>(n);
    rc = pump(Z_NO_FLUSH);
    // With room to drain, deflate takes all the input it is given, so leftover input means the
    // stream stalled.
    if (rc == Z_STREAM_ERROR || d.zs.avail_in != 0) return fail("Compression failed: " + zlib_cause(rc, d.zs));
    offset += n;
  }
  d.zs.next_in = nullptr;
  d.zs.avail_in = 0;
  // Z_FINISH with no input writes the remaining compressed data and the gzip trailer; only
  // Z_STREAM_END confirms the member is whole.
  rc = pump(Z_FINISH);
  if (rc != Z_STREAM_END) return fail("Compression finalization failed: " + zlib_cause(rc, d.zs));
  return out;
}

Result<std::string> decompress_snapshot(std::span<const std::uint8_t> gzip, std::size_t max_bytes) {
  Inflater inf;
  // 15 + 16: gzip only; zlib checks the header (name, comment, extra, header CRC) and the trailer.
  int rc = inflateInit2(&inf.zs, 15 + 16);
  if (rc != Z_OK) return fail("Decompression failed: " + zlib_cause(rc, inf.zs));
  inf.live = true;

  std::string out;
  std::uint8_t chunk[kChunk];
  std::size_t offset = 0;
  rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Refills only when zlib has used up the previous piece, so no input byte is skipped or fed
    // twice.
    if (inf.zs.avail_in == 0 && offset < gzip.size()) {
      std::size_t n = std::min(kMaxFeed, gzip.size() - offset);
      inf.zs.next_in = const_cast<Bytef*>(gzip.data() + offset);
      inf.zs.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    inf.zs.next_out = chunk;
    inf.zs.avail_out = kChunk;
    rc = inflate(&inf.zs, Z_NO_FLUSH);
    const std::size_t produced = kChunk - inf.zs.avail_out;
    // Checked before appending, so out never exceeds max_bytes; with the default cap the message
    // reads "256 MiB".
    if (out.size() + produced > max_bytes)
      return fail("Decompression failed: the snapshot is larger than " + std::to_string(max_bytes / (1024 * 1024)) +
                  " MiB");
    out.append(reinterpret_cast<const char*>(chunk), produced);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR alone means no progress this round, and the loop retries with more input. With
    // all input already fed, it means the gzip data was cut short.
    if (rc == Z_BUF_ERROR && inf.zs.avail_in == 0 && offset >= gzip.size()) {
      return fail("Decompression failed: unexpected end of input");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail("Decompression failed: " + zlib_cause(rc, inf.zs));
  }
  // Inflating stops at the end of the first member; whatever follows its trailer is not read.
  auto text = utf8::text(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  if (!text) return fail("Decompression failed: " + text.error());
  return text;
}

}  // namespace velmora::sync::snapshot
