// Vault files, the old key file and the device-bound vault password, through the commands.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>

#include "base/settings.h"
#include "base/encoding.h"
#include "crypto/vault_files.h"
#include "support/dispatcher.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::call_now;

// Creates or truncates p and writes the bytes as given; binary mode keeps line feeds unchanged.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Padded Base64 of the raw 32-byte SHA-256 digest: 44 characters ending in "=", the form the
// device-bound password is compared in.
std::string sha256_b64(std::string_view input) {
  std::uint8_t digest[32];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  return base64_encode(digest);
}

// Members are built in declaration order: tmp first, then data under it, then a Dispatcher for
// data. The folder itself is created only in SetUp.
class VaultFiles : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path data = tmp.path() / "app.velmora.invoice";
  Dispatcher d{AppHandle(data), testing::pool()};
  void SetUp() override { fs::create_directory(data); }
};

// Any one of the three vault names makes vault_exists true; the file's content does not matter.
TEST_F(VaultFiles, ExistsByMetadata) {
  EXPECT_EQ(call_now(d, "vault_exists"), Json(false));
  for (const char* name : {"vault.hold", "vault-biometric.hold", "vault-password.hold"}) {
    write_file(data / name, "x");
    EXPECT_EQ(call_now(d, "vault_exists"), Json(true)) << name;
    EXPECT_EQ(call_now(d, "vault_file_exists", {{"filename", name}}), Json(true)) << name;
    fs::remove(data / name);
    EXPECT_EQ(call_now(d, "vault_file_exists", {{"filename", name}}), Json(false)) << name;
  }
  // A directory counts; a dangling link does not; a link to a file does.
  fs::create_directory(data / "vault.hold");
  EXPECT_EQ(call_now(d, "vault_exists"), Json(true));
  fs::remove(data / "vault.hold");
  fs::create_symlink(data / "nowhere", data / "vault-password.hold");
  EXPECT_EQ(call_now(d, "vault_exists"), Json(false));
  EXPECT_EQ(call_now(d, "vault_file_exists", {{"filename", "vault-password.hold"}}), Json(false));
  write_file(data / "nowhere", "x");
  EXPECT_EQ(call_now(d, "vault_file_exists", {{"filename", "vault-password.hold"}}), Json(true));

  // The old key file counts even when empty; its length is checked only by read_old_key.
  write_file(data / ".encryption_key", "");
  EXPECT_EQ(call_now(d, "old_key_exists"), Json(true));
}

// Changes of case, blanks, line feeds, an embedded NUL, relative, nested and absolute paths, and
// other file names in the folder are all refused. A name must match one of the three exactly.
TEST_F(VaultFiles, OnlyTheThreeNamesByteForByte) {
  write_file(data / "vault.hold", "x");
  fs::create_directory(data / "sub");
  write_file(data / "sub" / "vault.hold", "x");
  const std::string names[] = {"Vault.hold", "VAULT-PASSWORD.HOLD", "vault.hold ", " vault.hold", "./vault.hold",
                               "sub/vault.hold", (data / "vault.hold").string(), "../app.velmora.invoice/vault.hold",
                               std::string("vault.hold\0", 11), "vault.hold\n", "", ".encryption_key",
                               "settings.json", "vault-password.hold.tmp"};
  // A handle with no data folder would give the path service's error, as
  // PathServiceFailurePassesItsText shows, so getting "Invalid vault filename" from it too shows
  // that the name is checked first.
  AppHandle unresolved;  // the name is refused before any path is looked at
  Dispatcher nowhere(unresolved, testing::pool());
  for (const auto& name : names) {
    for (const char* command : {"vault_file_exists", "delete_vault_file"}) {
      EXPECT_EQ(call_now(d, command, {{"filename", name}}).error(), "Invalid vault filename") << command << " " << name;
      EXPECT_EQ(call_now(nowhere, command, {{"filename", name}}).error(), "Invalid vault filename") << name;
    }
  }
  // None of the refused names deleted anything.
  EXPECT_TRUE(fs::exists(data / "vault.hold"));
  EXPECT_TRUE(fs::exists(data / "sub" / "vault.hold"));
}

// Deleting a missing vault file, or a missing old key, answers null like a successful delete.
TEST_F(VaultFiles, DeletionIsUnlinkAndIdempotent) {
  write_file(data / "vault-biometric.hold", "x");
  EXPECT_EQ(call_now(d, "delete_vault_file", {{"filename", "vault-biometric.hold"}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(data / "vault-biometric.hold"));
  EXPECT_EQ(call_now(d, "delete_vault_file", {{"filename", "vault-biometric.hold"}}), Json(nullptr));
  EXPECT_EQ(call_now(d, "delete_old_key"), Json(nullptr));

  // A link goes, its target stays.
  write_file(data / "target", "keep");
  // Deleting the name removes only the link; the file it points to keeps its content.
  fs::create_symlink(data / "target", data / "vault.hold");
  EXPECT_EQ(call_now(d, "delete_vault_file", {{"filename", "vault.hold"}}), Json(nullptr));
  EXPECT_FALSE(fs::is_symlink(data / "vault.hold"));
  EXPECT_TRUE(fs::exists(data / "target"));

  // A directory is not removed; the file system's text comes back.
  fs::create_directory(data / "vault-password.hold");
  auto r = call_now(d, "delete_vault_file", {{"filename", "vault-password.hold"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("directory"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(data / "vault-password.hold"));
  write_file(data / ".encryption_key", std::string(32, 'k'));
  EXPECT_EQ(call_now(d, "delete_old_key"), Json(nullptr));
  EXPECT_FALSE(fs::exists(data / ".encryption_key"));
}

// A handle whose folder does not exist answers every command as if no file were there, and none of
// the commands creates the folder.
TEST_F(VaultFiles, NeverCreateTheDataFolder) {
  fs::path missing = tmp.path() / "not-yet";
  Dispatcher fresh(AppHandle(missing), testing::pool());
  EXPECT_EQ(call_now(fresh, "vault_exists"), Json(false));
  EXPECT_EQ(call_now(fresh, "vault_file_exists", {{"filename", "vault.hold"}}), Json(false));
  EXPECT_EQ(call_now(fresh, "delete_vault_file", {{"filename", "vault.hold"}}), Json(nullptr));
  EXPECT_EQ(call_now(fresh, "old_key_exists"), Json(false));
  EXPECT_EQ(call_now(fresh, "delete_old_key"), Json(nullptr));
  EXPECT_EQ(call_now(fresh, "read_old_key").error(), "Old key file does not exist");
  EXPECT_TRUE(call_now(fresh, "get_biometric_vault_password"));
  EXPECT_FALSE(fs::exists(missing));
}

// AppHandle{} has no data folder; the path error passes through unchanged, except that
// get_biometric_vault_password adds a prefix.
TEST_F(VaultFiles, PathServiceFailurePassesItsText) {
  Dispatcher nowhere(AppHandle{}, testing::pool());
  std::string text = AppHandle{}.data_dir().error();
  for (const char* command : {"vault_exists", "old_key_exists", "read_old_key", "delete_old_key"})
    EXPECT_EQ(call_now(nowhere, command).error(), text) << command;
  EXPECT_EQ(call_now(nowhere, "vault_file_exists", {{"filename", "vault.hold"}}).error(), text);
  EXPECT_EQ(call_now(nowhere, "get_biometric_vault_password").error(), "Failed to get app data dir: " + text);
}

// Only a file of exactly 32 bytes is a valid old key; files of 0, 1, 31, 33 and 4096 bytes are
// refused with one text.
TEST_F(VaultFiles, ReadOldKey) {
  EXPECT_EQ(call_now(d, "read_old_key").error(), "Old key file does not exist");
  for (std::size_t n : {0, 1, 31, 33, 4096}) {
    write_file(data / ".encryption_key", std::string(n, 'k'));
    EXPECT_EQ(call_now(d, "read_old_key").error(), "Invalid old key file") << n;
  }
  // Bytes i * 7 + 1 run from 1 to 218, so none is zero and each position differs; the answer is
  // the 44-character padded Base64 of those 32 bytes.
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i * 7 + 1);
  write_file(data / ".encryption_key", key);
  auto r = call_now(d, "read_old_key");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>().size(), 44u);
  EXPECT_EQ(*r, Json(base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), 32))));

  fs::remove(data / ".encryption_key");
  // A directory in place of the key file fails with the file system's text.
  fs::create_directory(data / ".encryption_key");
  r = call_now(d, "read_old_key");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("directory"), std::string::npos) << r.error();
  // Root reads files regardless of permission bits, so the "denied" case runs only for other
  // users.
  if (::geteuid() != 0) {
    fs::remove(data / ".encryption_key");
    write_file(data / ".encryption_key", key);
    ::chmod((data / ".encryption_key").c_str(), 0);
    EXPECT_NE(call_now(d, "read_old_key").error().find("denied"), std::string::npos);
  }
}

// The password is the Base64 SHA-256 of the data folder path, then the content of the first
// identity file that exists, then the suffix; the trailing line feed of that content is part of
// the digest.
TEST_F(VaultFiles, DeviceBoundPasswordDigestsFolderIdentityAndSuffix) {
  const std::string suffix(settings::kBiometricVaultSuffix);
  write_file(tmp.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
  write_file(tmp.path() / "dbus-id", "fedcba9876543210fedcba9876543210\n");
  std::vector<fs::path> both = {tmp.path() / "machine-id", tmp.path() / "dbus-id"};
  // With the first file absent the second one is used; with neither present, only the folder and
  // the suffix are digested.
  std::vector<fs::path> dbus_only = {tmp.path() / "absent", tmp.path() / "dbus-id"};
  std::vector<fs::path> none = {tmp.path() / "absent", tmp.path() / "absent-too"};
  AppHandle app(data);

  auto pw = crypto::get_biometric_vault_password(app, both);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->size(), 44u);
  EXPECT_EQ(pw->back(), '=');
  EXPECT_EQ(*pw, sha256_b64(data.string() + "0123456789abcdef0123456789abcdef\n" + suffix));
  EXPECT_EQ(crypto::get_biometric_vault_password(app, both), pw);
  EXPECT_EQ(*crypto::get_biometric_vault_password(app, dbus_only),
            sha256_b64(data.string() + "fedcba9876543210fedcba9876543210\n" + suffix));
  EXPECT_EQ(*crypto::get_biometric_vault_password(app, none), sha256_b64(data.string() + suffix));
  // Another folder gives another password, even with the same identity files.
  EXPECT_NE(crypto::get_biometric_vault_password(AppHandle(tmp.path() / "other"), both), pw);

  // One changed byte of the identity record gives another password.
  write_file(tmp.path() / "machine-id", "0123456789abcdef0123456789abcdeF\n");
  EXPECT_NE(crypto::get_biometric_vault_password(app, both), pw);

  // Folder bytes that are not UTF-8 enter as the replacement character.
  fs::path odd = tmp.path() / "caf\xe9";
  EXPECT_EQ(*crypto::get_biometric_vault_password(AppHandle(odd), none),
            sha256_b64(tmp.path().string() + "/caf\xEF\xBF\xBD" + suffix));
  // A cut-off but otherwise valid prefix becomes one replacement character. Bytes that cannot
  // belong to any valid sequence at that point, as in the overlong and surrogate forms, are each
  // replaced one by one.
  struct Case {
    std::string raw, lossy;
  } cases[] = {{"a\xE2\x82z", "a\xEF\xBF\xBDz"},                          // a cut-off sequence is one character
               {"\xE2\x82\xAC\xC3\xA9", "\xE2\x82\xAC\xC3\xA9"},           // valid text stays
               {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong: each byte
               {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // surrogate
               {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                           // cut-off 4-byte sequence
               {"x\xFF", "x\xEF\xBF\xBD"}};
  for (const auto& c : cases)
    EXPECT_EQ(*crypto::get_biometric_vault_password(AppHandle("/d/" + c.raw), none), sha256_b64("/d/" + c.lossy + suffix))
        << c.lossy;

  // The command reads this machine's own record and is stable.
  auto a = call_now(d, "get_biometric_vault_password"), b = call_now(d, "get_biometric_vault_password");
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(*a, Json(*crypto::get_biometric_vault_password(app, crypto::machine_identity_files())));
}

}  // namespace
}  // namespace velmora
