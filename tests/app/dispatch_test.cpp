// The command table as the page meets it: exact names, argument errors, result forms; and what
// setting up the bridges does to the data folder.
// Threads: the task pool and the dispatcher run calls side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "app/runtime.h"
#include "crypto/field_cipher.h"
#include "support/dispatcher.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::call_now;

// The 31 names the command table must hold; each is called once with empty arguments only to learn
// whether the dispatcher takes it.
constexpr const char* kAllCommands[] = {
    "encrypt_data",      "decrypt_data",      "decrypt_data_batch", "encrypt_data_batch", "derive_and_set_encryption_key", "set_encryption_key",
    "generate_encryption_key", "is_vault_unlocked", "lock_vault",             "vault_exists",
    "vault_file_exists", "delete_vault_file", "old_key_exists",                "read_old_key",
    "delete_old_key",    "get_biometric_vault_password", "get_device_id",      "sync_config_exists",
    "sync_save_config",  "sync_load_config",  "sync_generate_qr",              "sync_get_paired_devices",
    "sync_setup_primary", "sync_join_with_code", "sync_connect",               "sync_disconnect",
    "sync_disable",      "sync_now",          "sync_export_snapshot",          "sync_import_snapshot",
    "sync_status"};

// Calls any name and blocks until its reply arrives, possibly on a pool thread; `taken` receives
// what invoke returned, which the tests below read apart from the reply itself.
Result<Json> call_any(Dispatcher& d, std::string_view name, const Json& args, bool* taken = nullptr) {
  // Held through a shared pointer copied into the reply callback, so the promise lives as long as
  // that callback does, whichever thread runs it.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  // A name the dispatcher does not take is still answered, with an error that names it, so the
  // wait below also ends for refused names.
  bool t = d.invoke(name, args, [promise](Result<Json> r) { promise->set_value(std::move(r)); });
  if (taken) *taken = t;
  return future.get();
}

// Each test gets its own data folder and dispatcher on the shared pool; SetUp locks the vault
// first because the key is held by free functions in crypto, not by `d`, and would otherwise carry
// over from an earlier test.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { crypto::lock_vault(); }
  testing::TempDir dir;
  // Declared after `dir`, so the folder exists when the dispatcher is built from its path.
  Dispatcher d{AppHandle(dir.path()), testing::pool()};
};

// Only exact names are taken: the cases below differ from a table name by case, a trailing space
// or newline, one added or missing character, or are empty.
TEST_F(Dispatch, TakesExactlyTheTableNames) {
  EXPECT_EQ(command_table().size(), 31u);
  for (const char* name : kAllCommands) {
    bool taken = false;
    call_any(d, name, Json::object(), &taken);
    EXPECT_TRUE(taken) << name;
  }
  for (const char* name : {"Encrypt_data", "LOCK_VAULT", "lock_vaultx", "lock_vault ", "xlock_vault", "lockvault", "",
                           "is_vault_unlocked\n"}) {
    bool taken = true;
    auto r = call_any(d, name, Json::object(), &taken);
    EXPECT_FALSE(taken) << name;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(name), std::string::npos) << r.error();
  }
}

// Each case leaves out the key, gives it the wrong JSON type or null, or spells it nearly right
// (`ciphertext` for `ciphertexts`, `key_base64` for `keyBase64`, `fileName` for `filename`); the
// error must name the key as expected and the command.
TEST_F(Dispatch, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    const char* command;
    Json args;
    const char* key;
  } cases[] = {
      {"encrypt_data", Json::object(), "plaintext"},
      {"encrypt_data", {{"plaintext", 5}}, "plaintext"},
      {"encrypt_data", {{"plaintext", nullptr}}, "plaintext"},
      {"decrypt_data", {{"ciphertext", Json::array()}}, "ciphertext"},
      {"decrypt_data_batch", Json::object(), "ciphertexts"},
      {"decrypt_data_batch", {{"ciphertexts", "abc"}}, "ciphertexts"},
      {"decrypt_data_batch", {{"ciphertext", Json::array()}}, "ciphertexts"},
      {"encrypt_data_batch", {{"plaintexts", "abc"}}, "plaintexts"},
      {"encrypt_data_batch", {{"plaintext", Json::array()}}, "plaintexts"},
      {"derive_and_set_encryption_key", {{"password", true}}, "password"},
      {"set_encryption_key", {{"key_base64", "AAAA"}}, "keyBase64"},
      {"set_encryption_key", {{"KeyBase64", "AAAA"}}, "keyBase64"},
      {"vault_file_exists", {{"fileName", "vault.hold"}}, "filename"},
      {"delete_vault_file", {{"filename", 1}}, "filename"},
      {"sync_setup_primary", {{"auth", {{"type", "token"}, {"token", "t"}}}}, "serverUrl"},
      {"sync_join_with_code", Json::object(), "pairingCode"},
      {"sync_import_snapshot", {{"snapshot", 3.5}}, "snapshot"},
  };
  // Only substrings are checked, so the wording around the key and command may change without
  // breaking this test.
  for (const auto& c : cases) {
    auto r = call_any(d, c.command, c.args);
    ASSERT_FALSE(r) << c.command;
    EXPECT_NE(r.error().find(c.key), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.command), std::string::npos) << r.error();
  }
  // The refused call ran nothing.
  EXPECT_EQ(call_now(d, "is_vault_unlocked"), Json(false));
}

// Commands with nothing to return reply null, lists reply an empty array, and the locked vault's
// error is matched exactly; an empty plaintext still comes back as an empty string while the vault
// is locked.
TEST_F(Dispatch, ResultForms) {
  EXPECT_EQ(call_now(d, "lock_vault"), Json(nullptr));
  EXPECT_EQ(call_now(d, "is_vault_unlocked"), Json(false));
  EXPECT_EQ(call_now(d, "sync_get_paired_devices"), Json::array());
  EXPECT_EQ(call_now(d, "encrypt_data", {{"plaintext", "x"}}).error(), "Vault is locked");
  EXPECT_EQ(testing::call(d, "decrypt_data_batch", {{"ciphertexts", {"x"}}}).error(), "Vault is locked");
  EXPECT_EQ(testing::call(d, "encrypt_data_batch", {{"plaintexts", {"x"}}}).error(), "Vault is locked");
  // Unknown keys are ignored.
  EXPECT_EQ(call_now(d, "encrypt_data", {{"plaintext", ""}, {"extra", 1}}), Json(""));
}

// Arguments of any JSON type but object are refused with that type's name; this holds for a
// command run as a task and for a bridge call, whose message drops the `bridge:` prefix.
TEST_F(Dispatch, ArgumentsThatAreNoObjectAreRefusedAsSuch) {
  struct Case {
    const char* name;
    Json args;
    const char* error;
  } cases[] = {
      {"encrypt_data", Json::array({"x"}), "`encrypt_data`: the arguments must be a JSON object, not array"},
      {"encrypt_data", 5, "`encrypt_data`: the arguments must be a JSON object, not number"},
      {"vault_exists", "text", "`vault_exists`: the arguments must be a JSON object, not string"},
      {"lock_vault", true, "`lock_vault`: the arguments must be a JSON object, not boolean"},
      {"sync_status", Json::array(), "`sync_status`: the arguments must be a JSON object, not array"},  // a task
      {"bridge:app.version", 1.5, "`app.version`: the arguments must be a JSON object, not number"},
  };
  for (const auto& c : cases) {
    auto r = call_any(d, c.name, c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), std::string("invalid args for command ") + c.error);
  }
}

// One worker: the first task holds it until `release`, so the next two can only queue.
TEST(TaskPool, ShutdownDropsWhatIsQueuedAndWaitsForWhatRuns) {
  TaskPool pool(1);
  std::promise<void> started, release;
  std::atomic<bool> finished{false};
  pool.submit([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  // Waiting here makes sure the worker is busy before anything else is submitted.
  started.get_future().wait();
  std::promise<void> dropped_b, dropped_c;
  std::atomic<int> ran{0};
  pool.submit([&] { ++ran; }, [&] { dropped_b.set_value(); });
  pool.submit([&] { ++ran; }, [&] { dropped_c.set_value(); });
  std::atomic<bool> shut{false};
  // shutdown blocks until the running task ends, so it runs on its own thread while the test
  // watches the dropped tasks.
  std::thread closing([&] {
    pool.shutdown();
    shut = true;
  });
  // Both are answered while the running task still holds its worker.
  dropped_b.get_future().wait();
  dropped_c.get_future().wait();
  // Both drop callbacks have run while shutdown is still waiting on the held task.
  EXPECT_FALSE(shut);
  release.set_value();
  closing.join();
  EXPECT_TRUE(finished);
  // Neither queued task ran, though the worker became free before shutdown returned.
  EXPECT_EQ(ran, 0);
  // A task that comes later is dropped at once, on the caller's thread.
  bool late = false;
  pool.submit([&] { ++ran; }, [&] { late = true; });
  EXPECT_TRUE(late);
  EXPECT_EQ(ran, 0);
}

// Once calls stop being taken, every call gets the same closing error, even an unknown name, which
// would otherwise get an error naming it.
TEST(Runtime, AfterItStopsTakingCallsEveryCallIsAnsweredAndNoneRuns) {
  testing::TempDir tmp;
  Runtime runtime(AppHandle(tmp.path()), 1);
  ASSERT_TRUE(runtime.dispatcher().setup_bridges());
  // The vault is unlocked so that a lock_vault which did run would show below.
  ASSERT_TRUE(crypto::set_encryption_key(crypto::generate_encryption_key()));
  runtime.dispatcher().stop_taking_calls();
  EXPECT_TRUE(runtime.dispatcher().handle().closing());
  for (const char* name : {"lock_vault", "sync_status", "bridge:app.version", "no_such_command"})
    EXPECT_EQ(call_any(runtime.dispatcher(), name, Json::object()).error(), "The application is closing") << name;
  EXPECT_TRUE(crypto::is_vault_unlocked());  // lock_vault did not run
  // Locks again so the process-wide key does not reach later tests.
  crypto::lock_vault();
  runtime.shutdown();
  // A second shutdown is called to show that repeating it is harmless.
  runtime.shutdown();
}

// Both folders start as 0757; setup narrows a real folder to 0700 but leaves a folder reached
// through a symlink as it was.
TEST(DataFolder, AFolderOthersMayReadBecomesPrivateAtStartUnlessItIsALink) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  const fs::path wide = tmp.path() / "wide", target = tmp.path() / "target", link = tmp.path() / "link";
  for (const auto& d : {wide, target}) {
    fs::create_directory(d);
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_all);
  }
  fs::create_directory_symlink(target, link);
  Dispatcher d1(AppHandle(wide), testing::pool());
  ASSERT_TRUE(d1.setup_bridges());
  EXPECT_EQ(fs::status(wide).permissions(), fs::perms::owner_all);
  Dispatcher d2(AppHandle(link), testing::pool());
  ASSERT_TRUE(d2.setup_bridges());
  // fs::status follows the link, so this reads the target's bits.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::others_all, fs::perms::others_all);
}

// Removed are regular files named as a dot, a name, `.tmp-` and six letters or digits; a shorter
// suffix, one with a dash, no leading dot, an empty name or a directory keeps the entry.
TEST(DataFolder, LeftoversOfInterruptedWritesGoWhenTheBridgesAreSetUp) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  const std::string leftovers[] = {".settings.json.tmp-Ab12Cd", ".vault-password.hold.tmp-zzzzzz", ".sync-config.enc.tmp-000000"};
  const std::string kept[] = {"settings.json", ".encryption_key", "invoice.db", ".settings.json.tmp-abc",
                              "settings.json.tmp-abcdef", ".settings.json.tmp-abc-de", ".tmp-abcdef"};
  for (const auto& name : leftovers) testing::spit(tmp.path() / name, "half");
  for (const auto& name : kept) testing::spit(tmp.path() / name, "whole");
  fs::create_directory(tmp.path() / ".folder.tmp-abcdef");
  Dispatcher d(AppHandle(tmp.path()), testing::pool());
  ASSERT_TRUE(d.setup_bridges());
  std::set<std::string> now;
  for (const auto& e : fs::directory_iterator(tmp.path())) now.insert(e.path().filename().string());
  std::set<std::string> expected(std::begin(kept), std::end(kept));
  expected.insert(".folder.tmp-abcdef");
  EXPECT_EQ(now, expected);
  // A data folder that does not exist yet is no error.
  Dispatcher fresh(AppHandle(tmp.path() / "new"), testing::pool());
  EXPECT_TRUE(fresh.setup_bridges());
}

}  // namespace
}  // namespace velmora
