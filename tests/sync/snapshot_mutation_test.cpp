// The snapshot format's readers against mutated input: the JSON envelope and the gzip layer.
// Every input reads or fails with the format's own message; the corpus reads back unchanged.
#include <gtest/gtest.h>
#include <zlib.h>

#include <span>

#include "support/mutation.h"
#include "sync/snapshot.h"

namespace velmora::sync::snapshot {
namespace {

using testing::Mutator;

// The number of rounds passed to each `run_mutations` call.
constexpr int kRounds = 20000;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// A member as another tool writes it: name, comment, extra field and header checksum.
std::string foreign_gzip(std::string_view content) {
  z_stream zs{};
  // Window bits of 15 + 16 make zlib write a gzip wrapper, so the header fields set below reach
  // the output.
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  gz_header header{};
  char name[] = "snapshot.json", comment[] = "from elsewhere";
  unsigned char extra[] = {'V', 'M', 2, 0, 1, 2};
  header.name = reinterpret_cast<Bytef*>(name);
  header.comment = reinterpret_cast<Bytef*>(comment);
  header.extra = extra;
  header.extra_len = sizeof extra;
  // Asks zlib for a header checksum too, one more optional field the reader has to pass over.
  header.hcrc = 1;
  deflateSetHeader(&zs, &header);
  // The 512 spare bytes cover the header fields and any growth of the content. Since deflate runs
  // once with `Z_FINISH`, a buffer that is too short shows up as a result other than
  // `Z_STREAM_END`.
  std::string out(content.size() + 512, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes deflate wrote.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(SnapshotMutation, TheEnvelopeReadsOrFailsWithTheFormatsMessage) {
  Mutator m(testing::load_corpus("snapshot"));
  std::size_t read = 0;
  testing::run_mutations(m, kRounds, [&](const std::string& input, testing::MutationFailures& failures) {
    auto s = deserialize_snapshot(input);
    if (!s) {
      // A refusal must carry one of the two prefixes the reader writes, the parse failure or the
      // version check. Any other text fails the round.
      const bool known = s.error().starts_with("Failed to deserialize snapshot: ") ||
                         s.error().starts_with("Snapshot version ");
      return failures.check(known, m, input, "not the format's message: " + s.error());
    }
    ++read;
    // Whatever reads must also write and read back equal, so the reader accepts nothing the writer
    // cannot reproduce.
    auto bytes = serialize_snapshot(*s);
    if (!bytes) return failures.check(false, m, input, "cannot be written again");
    return failures.check(deserialize_snapshot(text_of(*bytes)) == s, m, input, "reads back otherwise");
  });
  // Keeps the test from passing when every mutated input fails.
  EXPECT_GT(read, 0u);
}

TEST(SnapshotMutation, TheGzipLayerGivesTheContentOrFailsWithDecompressionFailed) {
  std::vector<std::string> members;
  for (const auto& json : testing::load_corpus("snapshot")) {
    // Each corpus text gives two seeds: this code's own member and one with `foreign_gzip`'s
    // optional header fields.
    auto gz = compress_snapshot(bytes_of(json));
    ASSERT_TRUE(gz);
    members.push_back(text_of(*gz));
    members.push_back(foreign_gzip(json));
  }
  Mutator m(members, Mutator::Form::Bytes);
  std::size_t read = 0;
  testing::run_mutations(m, kRounds, [&](const std::string& input, testing::MutationFailures& failures) {
    auto text = decompress_snapshot(bytes_of(input));
    if (!text)
      return failures.check(text.error().starts_with("Decompression failed: ") && text.error().size() > 22, m, input,
                            "not the decompression message: " + text.error());
    ++read;
    // Decoded content must be UTF-8.
    return failures.check(testing::is_utf8(*text), m, input, "content that is not UTF-8");
  });
  EXPECT_GT(read, 0u) << "some damage (after the trailer) leaves the member readable";
}

TEST(SnapshotMutation, TheCorpusReadsBackUnchanged) {
  for (const auto& json : testing::load_corpus("snapshot")) {
    auto s = deserialize_snapshot(json);
    ASSERT_TRUE(s) << s.error();
    auto bytes = serialize_snapshot(*s);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(deserialize_snapshot(text_of(*bytes)), s);
    // Both this code's member and the foreign one must decompress to the exact corpus text.
    EXPECT_EQ(decompress_snapshot(*compress_snapshot(bytes_of(json))), json);
    EXPECT_EQ(decompress_snapshot(bytes_of(foreign_gzip(json))), json);
  }
}

}  // namespace
}  // namespace velmora::sync::snapshot
