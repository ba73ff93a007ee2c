// The secret vault: snapshot files of clients with byte records, sealed under the password.
// Threads: the bridge's worker opens snapshots while the caller goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <random>
#include <set>

#include "crypto/vault_password_hash.h"
#include "base/atomic_file.h"
#include "bridges/biometric_confirmations.h"
#include "bridges/core_bridges.h"
#include "bridges/vault_container.h"
#include "support/dispatcher.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::call;

// Argon2id is slow on purpose; most cases only need a hash that tells passwords apart.
std::array<std::uint8_t, 32> fast_hash(std::string_view password) {
  // Deterministic and fast. Each of the 32 bytes is a letter A–Z mixed from the index and a
  // password character. For the empty password, out[i] is 'A' + 7i % 26, so it starts "AH…".
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>('A' + (i * 7 + (password.empty() ? 0 : password[i % password.size()])) % 26);
  return out;
}

// Record values cross the bridge as JSON arrays of byte values. Using unsigned char keeps bytes
// above 127 from turning negative; for example, "ab" becomes [97, 98].
Json bytes_of(std::string_view s) {
  Json a = Json::array();
  for (unsigned char c : s) a.push_back(c);
  return a;
}

class Vault : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path data = tmp.path() / "app.velmora.invoice";
  // Both paths are kept as strings because the bridge takes snapshotPath as text.
  std::string password_vault = (data / "vault-password.hold").string();
  std::string biometric_vault = (data / "vault-biometric.hold").string();

  // The hash is injected, so most tests skip Argon2id. The confirmations source may be null.
  std::unique_ptr<Dispatcher> start(VaultPasswordHash hash = &fast_hash,
                                    std::shared_ptr<BiometricConfirmations> confirmations = nullptr) {
    auto d = std::make_unique<Dispatcher>(AppHandle(data), testing::pool());
    d->add_bridge(make_vault_bridge(hash, std::move(confirmations)));
    EXPECT_TRUE(d->setup_bridges());
    return d;
  }
  // On success, initialize answers the snapshot's numeric id.
  Result<Json> open(Dispatcher& d, const std::string& path, const std::string& password) {
    return call(d, "bridge:vault.initialize", {{"snapshotPath", path}, {"password", password}});
  }
  // The interface's openVault: initialise, load the client "auth", create it when missing.
  std::int64_t open_auth(Dispatcher& d, const std::string& path, const std::string& password) {
    auto s = open(d, path, password);
    EXPECT_TRUE(s) << s.error();
    if (!s) return -1;
    auto id = s->get<std::int64_t>();
    // A failed load_client means the client "auth" is missing, so it is created.
    if (!call(d, "bridge:vault.load_client", {{"snapshot", id}, {"client", "auth"}})) {
      EXPECT_TRUE(call(d, "bridge:vault.create_client", {{"snapshot", id}, {"client", "auth"}}));
    }
    return id;
  }
  // The record set and the save to disk must each answer null.
  void store_password(Dispatcher& d, std::int64_t id, std::string_view password) {
    ASSERT_EQ(call(d, "bridge:vault.save_store_record",
                   {{"snapshot", id}, {"client", "auth"}, {"key", "user_password"}, {"value", bytes_of(password)}}),
              Json(nullptr));
    ASSERT_EQ(call(d, "bridge:vault.save", {{"snapshot", id}}), Json(nullptr));
  }
  Result<Json> read_password(Dispatcher& d, std::int64_t id) {
    return call(d, "bridge:vault.get_store_record", {{"snapshot", id}, {"client", "auth"}, {"key", "user_password"}});
  }
};

TEST_F(Vault, WrittenReopenedAndRefusedWithAWrongPasswordUnderTheRealHash) {
  // The real password hash runs here, in one of the few cases that need it.
  auto d = start(&crypto::vault_password_hash);
  auto id = open_auth(*d, password_vault, "s3cret-pw");
  EXPECT_FALSE(fs::exists(password_vault));  // a missing file opens empty and writes nothing
  store_password(*d, id, "s3cret-pw");
  EXPECT_EQ(testing::mode_of(data), 0700u);
  EXPECT_EQ(testing::mode_of(password_vault), 0600u);
  // The plaintext password never appears in the file's bytes.
  EXPECT_EQ(testing::slurp(password_vault).find("s3cret"), std::string::npos);

  // Assigning a new dispatcher destroys the old one, so this open has to read the file.
  d = start(&crypto::vault_password_hash);  // another run of the application
  auto again = open_auth(*d, password_vault, "s3cret-pw");
  EXPECT_EQ(read_password(*d, again), bytes_of("s3cret-pw"));
  // A one-letter case change in the password fails with the same text that damage gives.
  EXPECT_EQ(open(*d, password_vault, "s3cret-pW").error(), vault_container::kCannotOpen);
}

TEST_F(Vault, AnyDamageGivesTheSameTextAsAWrongPassword) {
  auto d = start();
  store_password(*d, open_auth(*d, password_vault, "pw"), "pw");
  const std::string good = testing::slurp(password_vault);
  // The file must be larger than its header plus tag, so the flips below reach the sealed body
  // too.
  ASSERT_GT(good.size(), vault_container::kHeaderSize + vault_container::kTagSize);
  // This flips the lowest bit of each byte in turn. Every single-bit change anywhere must fail
  // alike.
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bent = good;
    bent[at] = static_cast<char>(bent[at] ^ 0x01);
    testing::spit(password_vault, bent);
    ASSERT_EQ(open(*d, password_vault, "pw").error(), vault_container::kCannotOpen) << "byte " << at;
  }
  // The truncations are: empty, 5 bytes, exactly the header, and one byte short of the whole.
  for (std::size_t keep : {std::size_t{0}, std::size_t{5}, vault_container::kHeaderSize, good.size() - 1}) {
    testing::spit(password_vault, good.substr(0, keep));
    EXPECT_EQ(open(*d, password_vault, "pw").error(), vault_container::kCannotOpen) << keep;
  }
  testing::spit(password_vault, good + "x");
  EXPECT_EQ(open(*d, password_vault, "pw").error(), vault_container::kCannotOpen);
  // The restored file opens, which shows each failure above came from the damage and not from the
  // password.
  testing::spit(password_vault, good);
  EXPECT_TRUE(open(*d, password_vault, "pw"));
}

TEST_F(Vault, ClientsAndRecords) {
  auto d = start();
  // The file does not exist yet, so the snapshot starts with no clients.
  auto id = open(*d, password_vault, "pw")->get<std::int64_t>();
  auto args = [&](Json more) {
    Json a = {{"snapshot", id}, {"client", "auth"}};
    a.update(more);
    return a;
  };
  // Client-level calls fail until the client exists.
  EXPECT_FALSE(call(*d, "bridge:vault.load_client", args(Json::object())));
  EXPECT_FALSE(call(*d, "bridge:vault.get_store_record", args({{"key", "k"}})));
  EXPECT_FALSE(call(*d, "bridge:vault.save_store_record", args({{"key", "k"}, {"value", Json::array()}})));
  ASSERT_EQ(call(*d, "bridge:vault.create_client", args(Json::object())), Json(nullptr));
  EXPECT_EQ(call(*d, "bridge:vault.load_client", args(Json::object())), Json(nullptr));
  // A record that is absent in an existing client reads as null, not as an error.
  EXPECT_EQ(call(*d, "bridge:vault.get_store_record", args({{"key", "user_password"}})), Json(nullptr));

  // All 256 byte values round-trip through a record.
  Json all = Json::array();
  for (int b = 0; b < 256; ++b) all.push_back(b);
  ASSERT_TRUE(call(*d, "bridge:vault.save_store_record", args({{"key", "bytes"}, {"value", all}})));
  ASSERT_TRUE(call(*d, "bridge:vault.save_store_record", args({{"key", "empty"}, {"value", Json::array()}})));
  // create_client on an existing client keeps its records.
  ASSERT_TRUE(call(*d, "bridge:vault.create_client", args(Json::object())));  // keeps what the client holds
  ASSERT_TRUE(call(*d, "bridge:vault.create_client", {{"snapshot", id}, {"client", "other"}}));
  // Every item here is either not an array or holds an element that is not an integer 0–255. Each
  // one must be refused.
  for (Json bad : {Json{256}, Json{-1}, Json{1.5}, Json{"a"}, Json{nullptr}, Json{Json::array()}, Json("text"), Json(7)})
    EXPECT_FALSE(call(*d, "bridge:vault.save_store_record", args({{"key", "bytes"}, {"value", bad}}))) << bad.dump();
  ASSERT_EQ(call(*d, "bridge:vault.save", {{"snapshot", id}}), Json(nullptr));

  // Initializing the same path again hands out a new id.
  auto again = open(*d, password_vault, "pw")->get<std::int64_t>();
  EXPECT_NE(again, id);
  // The old id is refused, so a file has only one live snapshot at a time.
  EXPECT_FALSE(call(*d, "bridge:vault.save", {{"snapshot", id}}));  // the newer opening replaced it
  Json a2 = {{"snapshot", again}, {"client", "auth"}};
  EXPECT_EQ(call(*d, "bridge:vault.get_store_record", {{"snapshot", again}, {"client", "auth"}, {"key", "bytes"}}), all);
  EXPECT_EQ(call(*d, "bridge:vault.get_store_record", {{"snapshot", again}, {"client", "auth"}, {"key", "empty"}}),
            Json::array());
  EXPECT_EQ(call(*d, "bridge:vault.load_client", {{"snapshot", again}, {"client", "other"}}), Json(nullptr));
  // A client with an empty name was never created, so it cannot be loaded.
  EXPECT_FALSE(call(*d, "bridge:vault.load_client", {{"snapshot", again}, {"client", ""}}));
  EXPECT_FALSE(call(*d, "bridge:vault.get_store_record", {{"snapshot", 12345}, {"client", "auth"}, {"key", "bytes"}}));
}

// A vault path must be exactly the data folder, one slash, and one of three file names.
TEST_F(Vault, OnlyTheThreeVaultFilesOfTheDataFolder) {
  auto d = start();
  const std::string dir = data.string();
  // The refused paths include case and trailing-space variants, a doubled slash, a path through
  // the parent, a subfolder, a relative name, the right name in the wrong folder, a trailing
  // slash, the folder itself, the key file, a system file and a trailing NUL.
  for (std::string path : {dir + "/settings.json", dir + "/Vault.hold", dir + "/vault.hold ", dir + "//vault.hold",
                           dir + "/../app.velmora.invoice/vault.hold", dir + "/sub/vault.hold", std::string("vault.hold"),
                           (tmp.path() / "vault-password.hold").string(), dir + "/vault-password.hold/", dir,
                           dir + "/.encryption_key", std::string("/etc/passwd"), dir + "/vault.hold" + std::string(1, '\0')}) {
    auto r = open(*d, path, "pw");
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().find("Invalid vault path"), std::string::npos) << r.error();
  }
  for (const char* name : {"vault.hold", "vault-biometric.hold", "vault-password.hold"})
    EXPECT_TRUE(open(*d, dir + "/" + name, "pw")) << name;
  // Opening missing vault files creates no folder.
  EXPECT_FALSE(fs::exists(data));
  // These cover a missing password and a non-string path.
  EXPECT_FALSE(call(*d, "bridge:vault.initialize", {{"snapshotPath", password_vault}}));
  EXPECT_FALSE(call(*d, "bridge:vault.initialize", {{"snapshotPath", 1}, {"password", "pw"}}));
}

TEST_F(Vault, PasswordsLongerThanTheLimitAreRefused) {
  auto d = start();
  // 1024 characters is accepted and 1025 is refused. Neither open writes anything.
  EXPECT_TRUE(open(*d, password_vault, std::string(1024, 'p')));
  EXPECT_EQ(open(*d, password_vault, std::string(1025, 'p')).error(), "Password is longer than 1024 characters");
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(Vault, ADirectoryInThePlaceOfTheFileIsReported) {
  fs::create_directories(data / "vault-password.hold");
  auto d = start();
  auto r = open(*d, password_vault, "pw");
  ASSERT_FALSE(r);
  // The error mentions the directory instead of treating the path as a missing file.
  EXPECT_NE(r.error().find("directory"), std::string::npos) << r.error();
}

// A writer killed at any moment leaves either the previous vault or the new one, whole.
TEST_F(Vault, AKilledWriterLeavesAReadableVault) {
  auto d = start();
  auto id = open_auth(*d, password_vault, "pw");
  store_password(*d, id, "first");
  const std::string first = testing::slurp(password_vault);
  // The 200000-byte password makes the second file much larger than the first, giving each write
  // more time in which a kill can land.
  store_password(*d, id, std::string(200000, 'x'));
  const std::string second = testing::slurp(password_vault);
  // This puts back the first version, so each round starts from a readable vault.
  testing::spit(password_vault, first);

  // The fixed seed makes the kill delays the same on every run.
  std::mt19937 rng(42);
  for (int round = 0; round < 12; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child alternates between writing the two versions until it is killed. It never returns
    // into the test.
    if (child == 0) {
      for (int i = 0;; ++i) {
        const std::string& s = i % 2 ? first : second;
        (void)files::write_atomic(password_vault, s);
      }
    }
    ::usleep(2000 + rng() % 20000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = testing::slurp(password_vault);
    // The file must be exactly one of the two whole versions, never a mix or a fragment.
    ASSERT_TRUE(now == first || now == second) << "round " << round << ": " << now.size() << " bytes";
    auto again = open_auth(*d, password_vault, "pw");
    auto pw = read_password(*d, again);
    ASSERT_TRUE(pw) << pw.error();
    // The password that reads back must belong to whichever version survived.
    EXPECT_TRUE(*pw == bytes_of("first") || pw->size() == 200000u);
  }
  // The next start clears what the killed writers left behind.
  auto next = start();
  // Files with ".tmp-" in their names must not remain in the folder.
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(Vault, ReplaceWritesANewPasswordOverTheFileOnlyWhenSaved) {
  auto d = start();
  store_password(*d, open_auth(*d, password_vault, "old-pw"), "old-pw");
  const std::string before = testing::slurp(password_vault);

  // With replace, the snapshot starts empty under the new password and the existing file is not
  // read.
  auto opened = call(*d, "bridge:vault.initialize",
                     {{"snapshotPath", password_vault}, {"password", "new-pw"}, {"replace", true}});
  ASSERT_TRUE(opened) << opened.error();
  auto id = opened->get<std::int64_t>();
  EXPECT_FALSE(call(*d, "bridge:vault.load_client", {{"snapshot", id}, {"client", "auth"}}));  // starts empty
  ASSERT_TRUE(call(*d, "bridge:vault.create_client", {{"snapshot", id}, {"client", "auth"}}));
  ASSERT_TRUE(call(*d, "bridge:vault.save_store_record",
                   {{"snapshot", id}, {"client", "auth"}, {"key", "user_password"}, {"value", bytes_of("new-pw")}}));
  EXPECT_EQ(testing::slurp(password_vault), before);  // untouched until saved

  ASSERT_EQ(call(*d, "bridge:vault.save", {{"snapshot", id}}), Json(nullptr));
  // Once saved, the old password no longer opens the file.
  EXPECT_EQ(open(*d, password_vault, "old-pw").error(), vault_container::kCannotOpen);
  EXPECT_EQ(read_password(*d, open_auth(*d, password_vault, "new-pw")), bytes_of("new-pw"));

  // replace must be a boolean; the text "yes" is refused.
  EXPECT_FALSE(call(*d, "bridge:vault.initialize",
                    {{"snapshotPath", password_vault}, {"password", "x"}, {"replace", "yes"}}));
}

// Sign-out closes every snapshot: each handle ever handed out then answers, in every call, as
// one never handed out; the files stay as they were, and sign-in opens them again.
TEST_F(Vault, AfterLockVaultNoHandleEverOpenedAnswers) {
  auto d = start();
  std::vector<std::int64_t> opened;
  // This collects every id handed out, including ids that a later opening has already replaced.
  opened.push_back(open_auth(*d, password_vault, "pw"));
  store_password(*d, opened.back(), "pw");
  opened.push_back(open_auth(*d, password_vault, "pw"));  // replaces the first
  opened.push_back(open_auth(*d, (data / "vault.hold").string(), "old-pw"));
  opened.push_back(open_auth(*d, biometric_vault, "bio"));  // no file yet
  ASSERT_EQ(read_password(*d, opened[1]), bytes_of("pw"));
  auto made = call(*d, "bridge:vault.initialize", {{"snapshotPath", password_vault}, {"password", "new"}, {"replace", true}});
  ASSERT_TRUE(made) << made.error();
  opened.push_back(made->get<std::int64_t>());  // replaces the second
  // Not numbers a script counts through.
  EXPECT_EQ(std::set(opened.begin(), opened.end()).size(), opened.size());
  // Ids lie between 2^20 and 2^53. 2^53 is where a double stops holding every integer exactly.
  for (auto id : opened) EXPECT_GT(id, std::int64_t{1} << 20) << id;
  for (auto id : opened) EXPECT_LT(id, std::int64_t{1} << 53) << id;
  // Kept so the test can show that lock_vault leaves the file's bytes as they were.
  const std::string file = testing::slurp(password_vault);

  // lock_vault is a plain command without the "bridge:" prefix.
  ASSERT_EQ(call(*d, "lock_vault"), Json(nullptr));
  std::vector<Json> handles(opened.begin(), opened.end());
  // These ids were never handed out, among them 0, -1 and 2^53 - 1.
  for (Json never : {Json(0), Json(1), Json(2), Json(12345), Json((std::int64_t{1} << 53) - 1), Json(-1)})
    handles.push_back(never);
  const struct {
    std::string method;
    Json args;
  } calls[] = {
      {"get_store_record", {{"client", "auth"}, {"key", "user_password"}}},
      {"save_store_record", {{"client", "auth"}, {"key", "user_password"}, {"value", bytes_of("x")}}},
      {"create_client", {{"client", "auth"}}},
      {"load_client", {{"client", "auth"}}},
      {"save", Json::object()},
  };
  // Every id, closed or never issued, must give the same error text for every method, so the
  // answer cannot tell the two kinds apart.
  for (const auto& handle : handles)
    for (const auto& c : calls) {
      Json args = c.args;
      args["snapshot"] = handle;
      auto r = call(*d, "bridge:vault." + c.method, args);
      ASSERT_FALSE(r) << c.method << " " << handle << ": " << r->dump();
      EXPECT_EQ(r.error(), "vault." + c.method + ": no open snapshot " + handle.dump());
    }
  EXPECT_EQ(testing::slurp(password_vault), file);
  // The biometric snapshot was never saved, and locking writes nothing.
  EXPECT_FALSE(fs::exists(biometric_vault));

  // Signing in again reads the file from disk as before.
  EXPECT_EQ(read_password(*d, open_auth(*d, password_vault, "pw")), bytes_of("pw"));
}

// A hash that waits until the test lets it go, so that a sign-out comes while a snapshot opens.
std::atomic<bool> g_hashing{false};
// Set by the test before each held opening. Once it is satisfied, later hashes return at once.
std::shared_future<void> g_hash_may_end;
// Marks that hashing has begun, then blocks the worker thread until the test releases it.
std::array<std::uint8_t, 32> held_hash(std::string_view password) {
  g_hashing = true;
  // This wakes the test's g_hashing.wait(false) below.
  g_hashing.notify_all();
  g_hash_may_end.wait();
  return fast_hash(password);
}

TEST_F(Vault, ASnapshotStillOpeningWhenTheVaultLocksIsNotHandedOut) {
  auto d = start();
  store_password(*d, open_auth(*d, password_vault, "pw"), "pw");
  // The vault file was written under the fast hash, and held_hash returns the same value once
  // released.
  d = start(&held_hash);
  std::promise<void> release;
  // This must be set before invoke, because the worker waits on it.
  g_hash_may_end = release.get_future().share();
  g_hashing = false;
  std::promise<Result<Json>> answered;
  // invoke is used directly, since call() would block until the answer arrived.
  d->invoke("bridge:vault.initialize", {{"snapshotPath", password_vault}, {"password", "pw"}},
            [&](Result<Json> r) { answered.set_value(std::move(r)); });
  // This waits until the worker is inside the hash, so the lock lands mid-opening.
  g_hashing.wait(false);
  ASSERT_EQ(call(*d, "lock_vault"), Json(nullptr));
  release.set_value();
  auto r = answered.get_future().get();
  ASSERT_FALSE(r) << r->dump();
  // The snapshot that finished opening after the lock is refused, and no id is handed out.
  EXPECT_EQ(r.error(), "The vault was locked while the snapshot opened");
  // The next opening is not held up.
  g_hashing = false;
  // g_hash_may_end is already satisfied, so this opening completes at once.
  auto again = open(*d, password_vault, "pw");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_password(*d, again->get<std::int64_t>()), bytes_of("pw"));
}

// The biometric vault's password comes with the page, so an existing biometric vault opens only
// with a proof from outside it, once per proof: a biometric confirmation, or the password vault
// just opened from its file with its own password. Writing it anew needs none.
TEST_F(Vault, AnExistingBiometricVaultOpensOnlyOnceRightAfterAProof) {
  auto confirmations = std::make_shared<BiometricConfirmations>();
  // This dispatcher has a confirmations source, so biometric proofs can count.
  auto d = start(&fast_hash, confirmations);
  // As set-up leaves them; opening a missing file needs no proof.
  store_password(*d, open_auth(*d, biometric_vault, "bio"), "pw");
  // A successful open of the password vault from its file is the second kind of proof.
  store_password(*d, open_auth(*d, password_vault, "pw"), "pw");
  const std::string refused = "The biometric vault opens only right after a biometric confirmation";
  const auto confirm = [&] { confirmations->confirmed(); };
  const auto password_vault_opens = [&] { ASSERT_TRUE(open(*d, password_vault, "pw")); };
  // The steps run in order, and each one depends on which proofs the earlier steps spent.
  const struct {
    const char* what;
    std::function<void()> before;
    bool opens;
  } steps[] = {
      {"without a proof", [] {}, false},
      {"right after a confirmation", confirm, true},
      {"a second time after it", [] {}, false},
      {"after the password vault refused a wrong password",
       [&] { ASSERT_FALSE(open(*d, password_vault, "wrong")); }, false},
      {"right after the password vault opened with its password", password_vault_opens, true},
      {"a second time after that", [] {}, false},
      {"after a confirmation and a sign-out", [&] {
         confirm();
         ASSERT_TRUE(call(*d, "lock_vault"));
       }, false},
      {"after the password vault opened and a sign-out", [&] {
         password_vault_opens();
         ASSERT_TRUE(call(*d, "lock_vault"));
       }, false},
      {"after a confirmation once more", confirm, true},
  };
  // Each step sets up its proof, or none, and then tries the biometric vault with its correct
  // password.
  for (const auto& step : steps) {
    step.before();
    auto r = open(*d, biometric_vault, "bio");
    if (step.opens) {
      ASSERT_TRUE(r) << step.what << ": " << r.error();
      EXPECT_EQ(read_password(*d, r->get<std::int64_t>()), bytes_of("pw")) << step.what;
    } else {
      ASSERT_FALSE(r) << step.what;
      EXPECT_EQ(r.error(), refused) << step.what;
    }
  }
  // A proof is spent by an opening with the wrong password too.
  confirm();
  // The proof is spent even though the password is wrong, and the failure keeps the damage text.
  EXPECT_EQ(open(*d, biometric_vault, "not-bio").error(), vault_container::kCannotOpen);
  EXPECT_EQ(open(*d, biometric_vault, "bio").error(), refused);
  // Written anew, as set-up and a password change write it, without a proof.
  auto made = call(*d, "bridge:vault.initialize", {{"snapshotPath", biometric_vault}, {"password", "bio"}, {"replace", true}});
  // Writing the vault anew with replace needs no proof.
  ASSERT_TRUE(made) << made.error();
  // Without a source of confirmations only the password vault's proof opens it.
  d = start(&fast_hash);
  // A dispatcher without a confirmations source refuses without a proof.
  EXPECT_EQ(open(*d, biometric_vault, "bio").error(), refused);
  password_vault_opens();
  // The password vault having just opened is proof enough.
  EXPECT_TRUE(open(*d, biometric_vault, "bio"));
}

}  // namespace
}  // namespace velmora
