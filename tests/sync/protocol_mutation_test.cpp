// The sync records' readers and the pairing code against mutated input: every input reads as a
// record that writes and reads back the same, or fails with a message; the corpus reads back
// as it was written.
#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "app/call.h"
#include "base/encoding.h"
#include "support/mutation.h"
#include "sync/pairing.h"
#include "sync/protocol.h"

namespace velmora::sync::protocol {
namespace {

using testing::Mutator;

constexpr int kRounds = 20000;

// A record type with its reader, as the engine reads it.
template <class Record>
struct Reader {
  const char* corpus;
  std::function<Result<Record>(std::string_view)> read;
};

template <class Record>
void mutate_and_read(const Reader<Record>& reader) {
  Mutator m(testing::load_corpus(reader.corpus));
  std::size_t read = 0;
  testing::run_mutations(m, kRounds, [&](const std::string& input, testing::MutationFailures& failures) {
    auto record = reader.read(input);
    if (!record) return failures.check(!record.error().empty(), m, input, "an empty message");
    ++read;
    auto text = to_json_text(*record);
    if (!text) return failures.check(false, m, input, "cannot be written again: " + text.error());
    auto again = reader.read(*text);
    return failures.check(again && *again == *record, m, input, "reads back otherwise: " + *text);
  });
  EXPECT_GT(read, 0u) << reader.corpus << ": the mutations should leave some inputs readable";
}

template <class Record>
void corpus_reads_back(const Reader<Record>& reader) {
  for (const auto& seed : testing::load_corpus(reader.corpus)) {
    auto record = reader.read(seed);
    ASSERT_TRUE(record) << seed << ": " << record.error();
    auto text = to_json_text(*record);
    ASSERT_TRUE(text);
    EXPECT_EQ(reader.read(*text), *record) << seed;
  }
}

const Reader<SyncMessage> kMessages{"sync_message", parse_sync_message};
const Reader<PairingData> kPairingData{"pairing_data", parse_pairing_data};
const Reader<SyncConfig> kConfigs{"sync_config", parse_sync_config};
// The `auth` argument arrives as part of a call, read by the call parser first.
const Reader<NatsAuth> kAuth{"nats_auth", [](std::string_view text) -> Result<NatsAuth> {
                               auto json = parse_json_limited(text, kMaxArgsDepth);
                               if (!json) return fail(json.error());
                               return nats_auth_from_json(*json);
                             }};

TEST(ProtocolMutation, SyncMessages) { mutate_and_read(kMessages); }
TEST(ProtocolMutation, PairingData) { mutate_and_read(kPairingData); }
TEST(ProtocolMutation, SyncConfigs) { mutate_and_read(kConfigs); }
TEST(ProtocolMutation, NatsAuthArguments) { mutate_and_read(kAuth); }

TEST(ProtocolMutation, TheCorpusReadsBackAsWritten) {
  corpus_reads_back(kMessages);
  corpus_reads_back(kPairingData);
  corpus_reads_back(kConfigs);
  for (const auto& seed : testing::load_corpus("nats_auth")) EXPECT_TRUE(kAuth.read(seed)) << seed;
}

// ---- pairing codes: the Base64 layer, then the JSON inside it

constexpr std::int64_t kNow = 1718000000;

std::string base64(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool a_decoding_message(const std::string& error) {
  for (std::string_view start : {"Invalid pairing code encoding: ", "Invalid pairing code content: ",
                                 "Failed to parse pairing data: "})
    if (error.starts_with(start) && error.size() > start.size()) return true;
  return error == "Pairing code has expired";
}

TEST(ProtocolMutation, PairingCodes) {
  std::vector<std::string> codes;
  for (const auto& json : testing::load_corpus("pairing_data")) codes.push_back(base64(json));
  std::size_t joined = 0;
  auto check = [&](const Mutator& m) {
    return [&](const std::string& code, testing::MutationFailures& failures) {
      auto data = pairing::decode_pairing_data(code, kNow);
      if (!data) return failures.check(a_decoding_message(data.error()), m, code, "not a decoding message: " + data.error());
      ++joined;
      if (!failures.check(!pairing::pairing_code_expired(data->expires_at, kNow), m, code, "an expired code was taken"))
        return false;
      // Strict Base64 has one text for given bytes: a code taken is exactly the encoding of its bytes.
      auto bytes = base64_decode(code);
      if (!failures.check(bytes && base64_encode(*bytes) == code, m, code, "not the canonical encoding"))
        return false;
      auto again = pairing::encode_pairing_data(*data);
      return failures.check(again && pairing::decode_pairing_data(*again, kNow) == data, m, code, "does not encode back");
    };
  };
  // Codes damaged as text, then valid Base64 of damaged content.
  Mutator text(codes);
  testing::run_mutations(text, kRounds / 2, check(text));
  Mutator inner(testing::load_corpus("pairing_data"));
  auto inner_check = check(inner);
  testing::run_mutations(inner, kRounds / 2, [&](const std::string& json, testing::MutationFailures& failures) {
    return inner_check(base64(json), failures);
  });
  EXPECT_GT(joined, 0u);
}

}  // namespace
}  // namespace velmora::sync::protocol
