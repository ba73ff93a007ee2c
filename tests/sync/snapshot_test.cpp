/*
 * Checks the snapshot format from both ends. `to_json_text` and `serialize_snapshot` must match a
 * JSON library's dump byte for byte, and `rfc3339_utc` must give the fewest fraction digits.
 * `deserialize_snapshot` must accept versions up to 1 and name a newer one. `compress_snapshot`
 * and `decompress_snapshot` must round-trip, accept other writers' gzip headers, ignore trailing
 * bytes and stop at a size limit. `foreign_gzip` and `tree_of` build their references with zlib
 * and the JSON library directly, not with the code under test.
 */
#include "sync/snapshot.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

using namespace velmora;
using namespace velmora::sync;
using namespace std::chrono;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A gzip member as another tool writes it: a file name, a modification time, OS 3.
std::vector<std::uint8_t> foreign_gzip(std::string_view content) {
  z_stream zs{};
  // Window bits of 15 + 16 make zlib write a gzip wrapper, so the name, time, OS and header
  // checksum set below end up in the member.
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  gz_header header{};
  char name[] = "snapshot.json";
  header.name = reinterpret_cast<Bytef*>(name);
  header.time = 1700000000;
  header.os = 3;
  header.hcrc = 1;
  deflateSetHeader(&zs, &header);
  // The 256 spare bytes leave room for the header fields and for any growth of the content. Since
  // deflate runs once with `Z_FINISH`, a buffer that is too short shows up as a result other than
  // `Z_STREAM_END`.
  std::vector<std::uint8_t> out(content.size() + 256);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The tree form of a snapshot, which a JSON library writes the reference way.
Json tree_of(const protocol::SnapshotData& s) {
  Json data = Json::object();
  // Each entity type adds its rows under its table name, so the reference holds every table even
  // when a table has no rows.
  for (auto type : protocol::EntityType::all()) data[std::string(type.table_name())] = s.data.rows(type);
  return Json{{"version", s.version},
              {"exported_at", s.exported_at},
              {"device_id", s.device_id},
              {"hlc_cursor", {{"wall_time", s.hlc_cursor.wall_time}, {"logical", s.hlc_cursor.logical}, {"node_id", s.hlc_cursor.node_id}}},
              {"data", std::move(data)}};
}

}  // namespace

TEST(SnapshotTest, TextIsByteForByteWhatAJsonWriterMakesOfIt) {
  auto snapshot = snapshot::create_empty_snapshot("00000000000000aa", {1741944413589, 7, "00000000000000aa"});
  snapshot.data.users = {R"({"id":1,"name":"Ann \"the\" owner"})", "{}"};
  // Escaping cases: an escaped tab, a raw control byte, multibyte UTF-8 in both a key and a value,
  // and a DEL byte. The writer's text must equal the library's dump for all of them.
  snapshot.data.customers = {std::string("{\"name\":\"tab\\there\",\"ctl\":\"") + '\x01' + "\",\"ü\":\"€\",\"del\":\"\x7f\"}"};
  snapshot.data.company_info = {R"({"logo":"data:image/png;base64,iVBOR\/w=="})"};
  // A second case with an empty node id and a zero stamp, compared the same way.
  auto empty = snapshot::create_empty_snapshot("d", {0, 0, ""});
  for (const auto* s : {&snapshot, &empty}) {
    auto text = protocol::to_json_text(*s);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, tree_of(*s).dump());
    auto bytes = snapshot::serialize_snapshot(*s);
    ASSERT_TRUE(bytes) << bytes.error();
    // `serialize_snapshot` must give exactly the bytes of `to_json_text`.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *text);
  }
  // Bytes that are not UTF-8 are refused, not written.
  snapshot.data.products = {"{\"name\":\"\xC3\"}"};
  auto refused = protocol::to_json_text(snapshot);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("UTF-8"), std::string::npos) << refused.error();
  snapshot.data.products.clear();
  // An invalid byte in an envelope field is refused too, not only one inside a row.
  snapshot.device_id = "\xFF";
  EXPECT_FALSE(protocol::to_json_text(snapshot));
}

TEST(SnapshotTest, ExportedAtIsRfc3339WithTheFewestFractionDigits) {
  // The whole second is 2024-05-01 12:30:00 UTC. The cases below add 120 ms, 1 µs and 5 ns to it.
  auto second = sys_days(2024y / May / 1) + 12h + 30min;
  struct Case {
    system_clock::time_point time;
    const char* text;
  };
  // Fraction digits come in groups of three: 120 ms gives ".120" rather than ".12", 1 µs gives six
  // digits, 5 ns gives nine, and a whole second gives none.
  const Case cases[] = {
      {second, "2024-05-01T12:30:00+00:00"},
      {second + 120ms, "2024-05-01T12:30:00.120+00:00"},
      {second + 1us, "2024-05-01T12:30:00.000001+00:00"},
      {second + 5ns, "2024-05-01T12:30:00.000000005+00:00"},
      {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot::rfc3339_utc(c.time), c.text);
}

TEST(SnapshotTest, EmptySnapshotRoundTrips) {
  // Midnight plus 120 ms, passed as the export time, so `exported_at` is predictable.
  auto t = sys_days(2024y / May / 1) + 120ms;
  auto s = snapshot::create_empty_snapshot("0123456789abcdef", hlc::HLC{1, 0, "0123456789abcdef"}, t);
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.exported_at, "2024-05-01T00:00:00.120+00:00");
  EXPECT_EQ(s.device_id, "0123456789abcdef");
  EXPECT_EQ(s.data, protocol::SnapshotEntities{});

  auto json = snapshot::serialize_snapshot(s);
  ASSERT_TRUE(json) << json.error();
  auto back = snapshot::deserialize_snapshot(std::string(json->begin(), json->end()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);

  // With no time given the current time is used, so only the UTC suffix can be checked.
  auto now = snapshot::create_empty_snapshot("d", hlc::HLC::now("d"));
  EXPECT_TRUE(now.exported_at.ends_with("+00:00"));
}

TEST(SnapshotTest, VersionCheck) {
  auto s = snapshot::create_empty_snapshot("d", hlc::HLC{1, 0, "d"});
  // Versions 0 and 1 read back. Versions 2 and the largest `uint32` are refused with a message
  // naming both numbers.
  for (std::uint32_t version : {0u, 1u, 2u, 4294967295u}) {
    s.version = version;
    auto json = *snapshot::serialize_snapshot(s);
    auto r = snapshot::deserialize_snapshot(std::string(json.begin(), json.end()));
    if (version <= 1) {
      EXPECT_TRUE(r) << version;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Snapshot version " + std::to_string(version) + " is newer than supported version 1");
    }
  }
  // A version alone, with the other fields missing, fails with the generic parse prefix.
  auto missing = snapshot::deserialize_snapshot(R"({"version":1})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to deserialize snapshot: ")) << missing.error();
}

TEST(SnapshotTest, CompressedFormAndRoundTrip) {
  auto s = snapshot::create_empty_snapshot("d", hlc::HLC{1, 0, "d"});
  // 2000 rows that differ only in their id make the text repetitive enough to compress below a
  // quarter of its size.
  for (int i = 0; i < 2000; ++i) s.data.invoices.push_back(R"({"id":)" + std::to_string(i) + R"(,"n":"INV-Ü"})");
  auto json = *snapshot::serialize_snapshot(s);
  // The empty input must also produce a complete member and come back empty.
  for (const auto& input : {json, std::vector<std::uint8_t>{}}) {
    auto gz = snapshot::compress_snapshot(input);
    ASSERT_TRUE(gz) << gz.error();
    const std::uint8_t header[] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
    // At least the 10-byte header plus the 8-byte trailer of CRC-32 and length.
    ASSERT_GE(gz->size(), 18u);
    EXPECT_EQ(std::memcmp(gz->data(), header, sizeof header), 0);
    auto text = snapshot::decompress_snapshot(*gz);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, std::string(input.begin(), input.end()));
  }
  EXPECT_LT(snapshot::compress_snapshot(json)->size(), json.size() / 4);
}

TEST(SnapshotTest, DecompressionAcceptsForeignHeadersAndIgnoresTrailingBytes) {
  auto gz = foreign_gzip(R"({"a":1})");
  EXPECT_EQ(*snapshot::decompress_snapshot(gz), R"({"a":1})");

  auto first = *snapshot::compress_snapshot(bytes_of("first"));
  auto second = *snapshot::compress_snapshot(bytes_of("second"));
  // Two members back to back: only the first is decoded, and the second is ignored like any other
  // trailing bytes.
  auto both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(*snapshot::decompress_snapshot(both), "first");
  auto junk = first;
  junk.insert(junk.end(), {'x', 'y', 'z'});
  EXPECT_EQ(*snapshot::decompress_snapshot(junk), "first");
}

TEST(SnapshotTest, DecompressionFailures) {
  auto good = *snapshot::compress_snapshot(bytes_of("hello snapshot"));
  // Dropping the last 5 bytes cuts into the trailer.
  auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 5);
  auto bad_crc = good;
  // Flips a bit inside the trailer's CRC-32, which takes the 8th to 5th bytes from the end.
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  auto bad_length = good;
  // Flips a bit in the top byte of the stored length, the last byte of the member.
  bad_length[bad_length.size() - 1] ^= 0x01;
  // 0xE9 on its own is not UTF-8. Compression accepts it, so only the decompressing side can
  // refuse it.
  const std::uint8_t latin1[] = {'c', 'a', 'f', 0xE9};
  auto not_utf8 = *snapshot::compress_snapshot(latin1);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
  };
  const Case cases[] = {
      {"not gzip", bytes_of("{\"version\":1}")},
      {"empty", {}},
      {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 10)},
      {"truncated", truncated},
      {"wrong checksum", bad_crc},
      {"wrong length", bad_length},
      {"content not UTF-8", not_utf8},
  };
  for (const auto& c : cases) {
    auto r = snapshot::decompress_snapshot(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with("Decompression failed: ")) << c.name << ": " << r.error();
  }
}

TEST(SnapshotTest, DecompressionStopsAtTheSizeLimit) {
  // Blanks pack a thousandfold: a small text can stand for far more than memory should hold.
  const std::string blanks(4 * 1024 * 1024, ' ');
  auto gz = *snapshot::compress_snapshot(bytes_of(blanks));
  // 4 MiB of blanks compress to under 64 KiB, so the size limit, not the input size, is what stops
  // the output.
  EXPECT_LT(gz.size(), 64u * 1024);
  // The limit is inclusive: a limit equal to the content size is read, and one byte less is
  // refused.
  EXPECT_EQ(snapshot::decompress_snapshot(gz, blanks.size())->size(), blanks.size());
  auto refused = snapshot::decompress_snapshot(gz, blanks.size() - 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Decompression failed: the snapshot is larger than ")) << refused.error();
}
