/*
 * Checks the pairing helpers. Random sync keys, device ids and six-digit codes have the expected
 * shapes and do not repeat over 20 draws, and group ids come from the key text alone. A pairing
 * code is the Base64 of the pairing data's JSON text, decoded layer by layer with the expiry
 * checked last.
 */
#include "sync/pairing.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/encoding.h"
#include "base/utf8.h"

using namespace velmora;
using namespace velmora::sync;
using protocol::PairingData;

namespace {
std::string b64(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
const std::regex kHex16("^[0-9a-f]{16}$");
}  // namespace

TEST(PairingTest, SyncKeysDeviceIdsAndGroups) {
  std::set<std::string> keys, ids;
  for (int i = 0; i < 20; ++i) {
    std::string key = pairing::generate_sync_key();
    // 32 bytes are ten full 3-byte groups plus 2 bytes, so Base64 gives 11 × 4 = 44 characters
    // ending in exactly one '='.
    EXPECT_EQ(key.size(), 44u);
    EXPECT_TRUE(key.ends_with("=") && !key.ends_with("=="));
    auto raw = base64_decode(key);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 32u);
    keys.insert(key);
    std::string id = pairing::generate_device_id();
    EXPECT_TRUE(std::regex_match(id, kHex16)) << id;
    ids.insert(id);
    EXPECT_TRUE(std::regex_match(pairing::group_id(key), kHex16));
  }
  // Twenty draws giving twenty distinct values shows neither generator returns a fixed output.
  EXPECT_EQ(keys.size(), 20u);
  EXPECT_EQ(ids.size(), 20u);
}

TEST(PairingTest, GroupIdHashesTheKeyText) {
  // the 44 characters, not the 32 bytes they encode
  EXPECT_EQ(pairing::group_id("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), "51643eac9777b63a");
  // the server and credentials play no part: the same key gives the same group
  EXPECT_EQ(pairing::group_id("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="),
            pairing::group_id(std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")));
}

TEST(PairingTest, ShortCodes) {
  // The code is the value modulo 1000000, zero-padded to six digits: 1000000 leaves 0 and
  // 4294967295 leaves 967295.
  EXPECT_EQ(pairing::short_code_from(42), "000042");
  EXPECT_EQ(pairing::short_code_from(1000000), "000000");
  EXPECT_EQ(pairing::short_code_from(4294967295u), "967295");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(pairing::generate_short_code(), std::regex("^[0-9]{6}$")));
}

TEST(PairingTest, CodeRoundTripAndExpiry) {
  PairingData data{"nats://sync.example:4222", pairing::generate_sync_key(),
                   protocol::UserPass{"alice", "pa:ss"}, 1700000300};
  auto code = pairing::encode_pairing_data(data);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*utf8::text(*base64_decode(*code)), *protocol::to_json_text(data));

  // A code is still accepted in its expiry second itself, 1700000300, and refused from 1700000301
  // on.
  auto same_second = pairing::decode_pairing_data(*code, 1700000300);
  ASSERT_TRUE(same_second) << same_second.error();
  EXPECT_EQ(*same_second, data);
  EXPECT_TRUE(pairing::decode_pairing_data(*code, 1700000000));
  auto next_second = pairing::decode_pairing_data(*code, 1700000301);
  ASSERT_FALSE(next_second);
  EXPECT_EQ(next_second.error(), "Pairing code has expired");

  // with the real clock: a code made now is valid, one that expired a while ago is not
  data.expires_at = static_cast<std::uint64_t>(pairing::unix_seconds_now()) + pairing::kPairingCodeLifetimeSeconds;
  EXPECT_TRUE(pairing::decode_pairing_data(*pairing::encode_pairing_data(data)));
  data.expires_at = static_cast<std::uint64_t>(pairing::unix_seconds_now()) - 2;
  EXPECT_EQ(pairing::decode_pairing_data(*pairing::encode_pairing_data(data)).error(), "Pairing code has expired");
}

TEST(PairingTest, DecodingFailsInOrder) {
  // Expiry 100 is before the now of 1000 used below, so the well-formed code reaches and fails
  // only the last check.
  PairingData data{"nats://h:1", "k", protocol::Token{"t"}, 100};
  std::string code = *pairing::encode_pairing_data(data);
  ASSERT_TRUE(code.ends_with("="));
  std::string unpadded = code.substr(0, code.find('='));
  std::string broken_line = code;
  // The test expects a newline inside the text to be refused, not skipped, by the decoder.
  broken_line.insert(8, "\n");
  const std::uint8_t not_utf8[] = {'{', 0xC3, 0x28, '}'};

  struct Case {
    const char* name;
    std::string code;
    const char* prefix;
    const char* detail;
  };
  // In "AB==", B is 1, so of the twelve bits only the first eight form a byte and the four left
  // over are 0001, not zero; 0xC3 starts a two-byte UTF-8 sequence but 0x28 is no continuation
  // byte.
  const Case cases[] = {
      {"padding removed", unpadded, "Invalid pairing code encoding: ", ""},
      {"line break", broken_line, "Invalid pairing code encoding: ", ""},
      {"outside the alphabet", "e30-", "Invalid pairing code encoding: ", ""},
      {"unused bits set", "AB==", "Invalid pairing code encoding: ", ""},
      {"not UTF-8", base64_encode(not_utf8), "Invalid pairing code content: ", ""},
      {"empty object", b64("{}"), "Failed to parse pairing data: ", "missing field `server_url`"},
      // an expired code that is also malformed reports the JSON failure
      {"expired and malformed", b64(R"({"server_url":"s","expires_at":1})"), "Failed to parse pairing data: ",
       "missing field `sync_key`"},
      {"expired", code, "Pairing code has expired", ""},
  };
  for (const auto& c : cases) {
    // At now = 1000, every case whose text carries an expires_at is already past it.
    auto r = pairing::decode_pairing_data(c.code, 1000);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.name << ": " << r.error();
    // An empty detail is found at position 0 of any message, so those cases check the prefix only.
    EXPECT_NE(r.error().find(c.detail), std::string::npos) << c.name << ": " << r.error();
  }
}
