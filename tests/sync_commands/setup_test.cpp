// Set-up, pairing, the encrypted configuration file and the connection states, on dev hosts
// against a real nats-server that asks for a token.
// Threads: each dev host's sync commands on its worker pool beside its main loop and libnats' threads.
#include <fstream>
#include <limits>
#include <sstream>

#include "support.h"
#include "sync/pairing.h"

namespace velmora::synctest {
namespace {

// The token the server's config asks for; setup_primary sends this same value, so only the tests
// that set up with another token, or with another server, see the connect fail.
const char* kToken = "s3cret-token";

// Each test gets its own nats-server that asks for kToken, kept alive by the fixture until the
// test ends.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config text puts kToken inside an authorization block. The ASSERT stops the test in
    // SetUp when the server cannot start, so `server` is set before any test body uses it.
    auto started = testkit::NatsServer::start({.config = std::string("authorization { token: \"") + kToken + "\" }\n"});
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  // Sets the device up as primary with the fixture's token and the device name "Laptop". The
  // command's result object is returned so that tests can read its pairing_code and short_code.
  Json setup_primary(Device& d, const std::string& url) {
    return d.host().ok("sync_setup_primary",
                       Json{{"serverUrl", url}, {"auth", {{"type", "token"}, {"token", kToken}}}, {"deviceName", "Laptop"}});
  }
  // Decodes a pairing code with the library's own decoder. On failure it records a non-fatal
  // expectation and returns a default PairingData, so the test goes on and its later comparisons
  // fail rather than stop the run.
  sync::protocol::PairingData decoded(const Json& code) {
    auto data = sync::pairing::decode_pairing_data(code.get<std::string>());
    EXPECT_TRUE(data) << data.error();
    return data ? *data : sync::protocol::PairingData{};
  }
  std::unique_ptr<testkit::NatsServer> server;
};

// Setup moves a device from disabled to configured but disconnected. Joining copies the key, URL
// and auth of the code, while each device keeps its own id, which stays the same across calls in
// one process.
TEST_F(SetupTest, PrimaryAndJoinedDevicesShareTheGroupUnderTheirOwnIds) {
  Device a("a"), b("b");
  EXPECT_EQ(a.host().ok("sync_status"), (Json{{"status", "disabled"}, {"pending", 0}, {"configured", false}, {"waiting", 0}, {"error", nullptr}, {"warning", nullptr}}));

  Json result = setup_primary(a, server->url());
  ASSERT_TRUE(result.is_object());
  // The pairing code must be the result's first key.
  EXPECT_EQ(result.begin().key(), "pairing_code");
  ASSERT_TRUE(result["short_code"].is_string());
  EXPECT_EQ(result["short_code"].get<std::string>().size(), 6u);
  // find_first_not_of yields npos only when every character is a decimal digit, so together with
  // the size check this demands exactly six digits.
  EXPECT_EQ(result["short_code"].get<std::string>().find_first_not_of("0123456789"), std::string::npos);
  auto primary = decoded(result["pairing_code"]);
  EXPECT_EQ(primary.server_url, server->url());
  EXPECT_EQ(primary.sync_key.size(), 44u);
  EXPECT_EQ(a.host().ok("sync_status"), (Json{{"status", "disconnected"}, {"pending", 0}, {"configured", true}, {"waiting", 0}, {"error", nullptr}, {"warning", nullptr}}));

  // A successful join returns null and does not connect, which is why b reads disconnected below.
  EXPECT_EQ(b.host().ok("sync_join_with_code", Json{{"pairingCode", result["pairing_code"]}}), Json(nullptr));
  // sync_generate_qr on b encodes what b itself stored, so decoding it shows the key, URL and auth
  // that the join saved.
  auto joined = decoded(b.host().ok("sync_generate_qr"));
  EXPECT_EQ(joined.sync_key, primary.sync_key);
  EXPECT_EQ(joined.server_url, primary.server_url);
  EXPECT_EQ(joined.nats_auth, primary.nats_auth);
  EXPECT_EQ(b.status(), "disconnected");
  EXPECT_NE(a.host().ok("get_device_id"), b.host().ok("get_device_id"));
  EXPECT_EQ(a.host().ok("get_device_id"), a.host().ok("get_device_id"));

  // Both connect to the same stream with their own consumers.
  EXPECT_EQ(a.host().ok("sync_connect"), Json(nullptr));
  EXPECT_EQ(b.host().ok("sync_connect"), Json(nullptr));
  EXPECT_EQ(a.status(), "connected");

  // A second set-up makes a new group for that device only.
  auto again = decoded(setup_primary(a, server->url())["pairing_code"]);
  EXPECT_NE(again.sync_key, primary.sync_key);
  // Setting up again drops a's connection, which leaves it disconnected.
  EXPECT_EQ(a.status(), "disconnected");
  // b is untouched by a's new group and keeps the first key.
  EXPECT_EQ(decoded(b.host().ok("sync_generate_qr")).sync_key, primary.sync_key);
}

// Every malformed, expired or unusable code is refused with its own error prefix, leaves b
// unconfigured, and does not stop a valid code from joining afterwards.
TEST_F(SetupTest, BadAndExpiredCodesAreRefusedAndChangeNothing) {
  Device b("b");
  // The fields are given in order: URL, a fresh key, the token auth, and expires_at, which is set
  // to 0 here and overwritten below.
  sync::protocol::PairingData data{server->url(), sync::pairing::generate_sync_key(),
                                   sync::protocol::Token{kToken}, 0};
  const auto now = static_cast<std::uint64_t>(sync::pairing::unix_seconds_now());

  // One second in the past gives the expired code; 300 seconds ahead keeps `valid` usable for the
  // whole test.
  data.expires_at = now - 1;
  auto expired = sync::pairing::encode_pairing_data(data);
  ASSERT_TRUE(expired);
  data.expires_at = now + 300;
  auto valid = sync::pairing::encode_pairing_data(data);
  ASSERT_TRUE(valid);
  // Codes that could never connect.
  auto variant = [&](std::string url, std::string key) {
    // Works on a copy, so each case's URL or key never leaks into `data`, which later cases and
    // the valid join reuse.
    auto d = data;
    d.server_url = std::move(url);
    d.sync_key = std::move(key);
    return *sync::pairing::encode_pairing_data(d);
  };

  // starts_with is used so that a message may carry details after its prefix, such as the reason
  // from the decoder or parser.
  struct Case {
    std::string code, error_start;
  } cases[] = {
      {*expired, "Pairing code has expired"},
      {"not base64!", "Invalid pairing code encoding: "},
      {valid->substr(0, valid->size() - 4), "Failed to parse pairing data: "},
      {"e30=", "Failed to parse pairing data: "},  // {}
      {variant(server->url(), ""), "Invalid pairing code content: the sync key is empty"},
      {variant("", data.sync_key), "Invalid server URL: "},
      {variant("http://127.0.0.1:4222", data.sync_key), "Invalid server URL: http://127.0.0.1:4222"},
      {variant("nats://a:4222, localhost:4223", data.sync_key), "Invalid server URL: localhost:4223"},
  };
  for (const auto& c : cases) {
    std::string error = b.host().err("sync_join_with_code", Json{{"pairingCode", c.code}});
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.code << ": " << error;
  }
  // After all the refusals b still has no configuration.
  EXPECT_EQ(b.host().err("sync_generate_qr"), "Sync not configured");
  EXPECT_EQ(b.status(), "disabled");

  // A null deviceName is accepted alongside a valid code.
  EXPECT_EQ(b.host().ok("sync_join_with_code", Json{{"pairingCode", *valid}, {"deviceName", nullptr}}), Json(nullptr));
  EXPECT_EQ(decoded(b.host().ok("sync_generate_qr")).sync_key, data.sync_key);

  // Arguments are checked before anything runs.
  EXPECT_NE(b.host().err("sync_setup_primary", Json{{"auth", {{"type", "token"}, {"token", "x"}}}}).find("serverUrl"),
            std::string::npos);
  // An auth type of nkey is refused, and the error names the auth argument.
  EXPECT_NE(b.host().err("sync_setup_primary", Json{{"serverUrl", "nats://x"}, {"auth", {{"type", "nkey"}}}}).find("auth"),
            std::string::npos);
  EXPECT_NE(b.host().err("sync_join_with_code", Json{{"pairingCode", 5}}).find("pairingCode"), std::string::npos);
  // A URL without a scheme is refused like the schemeless part of the comma list above.
  EXPECT_TRUE(b.host()
                  .err("sync_setup_primary", Json{{"serverUrl", "127.0.0.1:4222"}, {"auth", {{"type", "token"}, {"token", "x"}}}})
                  .starts_with("Invalid server URL: 127.0.0.1:4222"));
  // None of the failed calls replaced the key that the valid join stored.
  EXPECT_EQ(decoded(b.host().ok("sync_generate_qr")).sync_key, data.sync_key);
}

// Both values lie at or above 2^63, which a signed 64-bit integer cannot hold; each must still
// read as a future expiry and join.
TEST_F(SetupTest, ACodeValidUntilTheLargestTimesJoins) {
  Device b("b");
  sync::protocol::PairingData data{server->url(), sync::pairing::generate_sync_key(),
                                   sync::protocol::Token{kToken}, 0};
  for (std::uint64_t until : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    // Labels any failure with the expiry value being tried.
    SCOPED_TRACE(until);
    data.expires_at = until;
    auto code = sync::pairing::encode_pairing_data(data);
    ASSERT_TRUE(code);
    EXPECT_EQ(b.host().ok("sync_join_with_code", Json{{"pairingCode", *code}}), Json(nullptr));
  }
  // The repeated joins leave b configured but not connected.
  EXPECT_EQ(b.status(), "disconnected");
}

TEST_F(SetupTest, ConfigurationIsSavedEncryptedAndLoadsOnlyUnderTheSameKey) {
  Device a("a");
  auto code = decoded(setup_primary(a, server->url())["pairing_code"]);
  // Before a key is derived, saving fails and no file exists.
  EXPECT_EQ(a.host().err("sync_save_config"), "Vault is locked");
  EXPECT_EQ(a.host().ok("sync_config_exists"), Json(false));

  a.host().ok("derive_and_set_encryption_key", Json{{"password", "correct horse"}});
  EXPECT_EQ(a.host().ok("sync_save_config"), Json(nullptr));
  EXPECT_EQ(a.host().ok("sync_config_exists"), Json(true));
  const auto file = a.host().data_dir() / "sync-config.enc";
  std::stringstream content;
  content << std::ifstream(file).rdbuf();
  // The whole file is read; neither the sync key nor the token may appear in it as plain text.
  EXPECT_EQ(content.str().find(code.sync_key), std::string::npos);
  EXPECT_EQ(content.str().find(kToken), std::string::npos);
  EXPECT_EQ(content.str().find('\n'), std::string::npos);
  // Masking with perms::all compares only the permission bits, which must be owner read and write
  // and nothing else.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string first_id = a.host().ok("get_device_id");

  // A new process starts with nothing and a new device id.
  a.host().restart();
  // The restart drops the configuration held in memory; the device id is new for the new process.
  EXPECT_EQ(a.host().ok("sync_status"), (Json{{"status", "disabled"}, {"pending", 0}, {"configured", false}, {"waiting", 0}, {"error", nullptr}, {"warning", nullptr}}));
  EXPECT_NE(a.host().ok("get_device_id"), Json(first_id));
  EXPECT_EQ(a.host().err("sync_load_config"), "Vault is locked");
  a.host().ok("derive_and_set_encryption_key", Json{{"password", "wrong horse"}});
  // The wrong password yields a different key, so decryption fails and the device stays disabled.
  EXPECT_EQ(a.host().err("sync_load_config"), "Decryption failed - invalid key or corrupted data");
  EXPECT_EQ(a.status(), "disabled");

  a.host().ok("derive_and_set_encryption_key", Json{{"password", "correct horse"}});
  // true means a configuration was found and loaded; with no file at all the same command returns
  // false.
  EXPECT_EQ(a.host().ok("sync_load_config"), Json(true));
  EXPECT_EQ(a.host().ok("sync_status"), (Json{{"status", "disconnected"}, {"pending", 0}, {"configured", true}, {"waiting", 0}, {"error", nullptr}, {"warning", nullptr}}));
  auto loaded = decoded(a.host().ok("sync_generate_qr"));
  EXPECT_EQ(loaded.sync_key, code.sync_key);
  EXPECT_EQ(loaded.nats_auth, code.nats_auth);

  // A damaged file is refused; a trailing line break counts as damage.
  std::ofstream(file, std::ios::app) << "\n";
  // With the appended line break the load must fail.
  EXPECT_FALSE(a.host().call("sync_load_config"));
  std::ofstream(file, std::ios::trunc).close();
  // An emptied file fails at parsing rather than at decryption.
  EXPECT_TRUE(a.host().err("sync_load_config").starts_with("Failed to parse sync config: "));

  EXPECT_EQ(a.host().ok("sync_disable"), Json(nullptr));
  // sync_disable removes the saved file as well as the configuration in memory.
  EXPECT_EQ(a.host().ok("sync_config_exists"), Json(false));
  EXPECT_EQ(a.host().ok("sync_load_config"), Json(false));
  EXPECT_EQ(a.host().ok("sync_status"), (Json{{"status", "disabled"}, {"pending", 0}, {"configured", false}, {"waiting", 0}, {"error", nullptr}, {"warning", nullptr}}));
}

// Connect, pass, reconnect and disconnect move the status between disabled, connected,
// disconnected and error, and a failed connect or pass leaves error behind.
TEST_F(SetupTest, ConnectionCommandsMoveThroughTheirStates) {
  Device a("a");
  EXPECT_EQ(a.host().err("sync_connect"), "Sync not configured");
  EXPECT_EQ(a.host().err("sync_now"), "Sync not configured");
  EXPECT_EQ(a.status(), "disabled");
  // Disconnecting while unconfigured succeeds, and the status moves from disabled to disconnected.
  EXPECT_EQ(a.host().ok("sync_disconnect"), Json(nullptr));
  EXPECT_EQ(a.status(), "disconnected");

  setup_primary(a, server->url());
  EXPECT_EQ(a.host().ok("sync_connect"), Json(nullptr));
  EXPECT_EQ(a.status(), "connected");
  // A pass on a new, empty group moves nothing and reports no errors.
  EXPECT_EQ(a.sync(), (Json{{"sent", 0}, {"received", 0}, {"conflicts", 0}, {"errors", Json::array()}, {"skipped", 0}}));
  EXPECT_EQ(a.status(), "connected");
  // Connecting again replaces the connection.
  EXPECT_EQ(a.host().ok("sync_connect"), Json(nullptr));
  EXPECT_EQ(a.sync()["errors"], Json::array());

  EXPECT_EQ(a.host().ok("sync_disconnect"), Json(nullptr));
  EXPECT_EQ(a.status(), "disconnected");
  EXPECT_EQ(a.host().err("sync_now"), "Not connected to NATS");
  // A pass without a connection fails, and the status becomes error.
  EXPECT_EQ(a.status(), "error");

  // Wrong credentials and an unreachable server both leave Error behind.
  a.host().ok("sync_setup_primary", Json{{"serverUrl", server->url()}, {"auth", {{"type", "token"}, {"token", "nope"}}}});
  EXPECT_TRUE(a.host().err("sync_connect").starts_with("Failed to connect to NATS: "));
  EXPECT_EQ(a.status(), "error");
  // Port 1 is expected to refuse the connection; user and password auth is accepted at setup and
  // fails only at connect.
  a.host().ok("sync_setup_primary",
              Json{{"serverUrl", "nats://127.0.0.1:1"}, {"auth", {{"type", "user_pass"}, {"username", "u"}, {"password", "p"}}}});
  EXPECT_TRUE(a.host().err("sync_connect").starts_with("Failed to connect to NATS: "));
  EXPECT_EQ(a.status(), "error");
  EXPECT_EQ(a.host().err("sync_now"), "Not connected to NATS");

  EXPECT_EQ(a.host().ok("sync_disable"), Json(nullptr));
  // Disabling clears the error and the configuration together.
  EXPECT_EQ(a.host().ok("sync_status"), (Json{{"status", "disabled"}, {"pending", 0}, {"configured", false}, {"waiting", 0}, {"error", nullptr}, {"warning", nullptr}}));
  EXPECT_EQ(a.host().ok("sync_get_paired_devices"), Json::array());
}

}  // namespace
}  // namespace velmora::synctest
