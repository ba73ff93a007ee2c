/*
 * Finds, checks and removes the vault files and the older key file in the app's data directory,
 * and derives the biometric vault's password from that directory, a machine identity record and a
 * fixed suffix. Each operation first asks AppHandle for the data directory and passes its error
 * on. Existence is tested with stat, and reads go through read_prefix, which caps how much is read
 * and zeroes its buffer on a read error. Only the three names is_vault_filename accepts can be
 * checked or deleted by name, so the filename argument reaches no other path.
 */
#include "crypto/vault_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "base/os_error.h"
#include "base/settings.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/encoding.h"

namespace velmora::crypto {

namespace {

// Metadata that can be read (following links) means the file exists: a directory counts,
// a dangling link does not.
bool file_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Absence counts as success, so a second delete of the same file is not an error; an unlink
// failure returns the OS text for errno.
Result<void> remove_if_present(const std::filesystem::path& p) {
  if (!file_exists(p)) return {};
  if (::unlink(p.c_str()) != 0) return fail(os_error(errno));
  return {};
}

// Reads at most `limit` bytes; failures carry the file system's text.
Result<std::vector<std::uint8_t>> read_prefix(const std::filesystem::path& p, std::size_t limit) {
  // O_CLOEXEC keeps the descriptor from being inherited by any process this one starts.
  UniqueFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return fail(os_error(errno));
  std::vector<std::uint8_t> bytes(limit);
  std::size_t got = 0;
  // read may return fewer bytes than asked, so it loops. EINTR retries and 0 is end of file: for a
  // 10-byte file and a limit of 33, one read gives 10, the next gives 0, and the buffer is cut to
  // 10.
  while (got < limit) {
    ssize_t n = ::read(f.get(), bytes.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before sodium_memzero runs, so the error text is the read's own.
      int err = errno;
      sodium_memzero(bytes.data(), bytes.size());
      return fail(os_error(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

const std::vector<std::filesystem::path>& machine_identity_files() {
  static const std::vector<std::filesystem::path> files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return files;
}

std::string machine_identity(std::span<const std::filesystem::path> files) {
  // The first record that can be read stands for the machine; none leaves the input out.
  for (const auto& path : files) {
    // 64 KiB bounds the read. A path that fails to open or read makes the loop try the next one,
    // so a missing systemd id falls through to the D-Bus id.
    if (auto bytes = read_prefix(path, 64 * 1024))
      return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  return {};
}

bool is_vault_filename(std::string_view name) {
  return name == kOldVaultFile || name == kBiometricVaultFile || name == kPasswordVaultFile;
}

Result<bool> vault_exists(const AppHandle& app) {
  auto dir = app.data_dir();
  if (!dir) return fail(dir.error());
  // Any one of the three names is enough. A stat failure on all three gives false, not an error.
  for (auto name : {kOldVaultFile, kBiometricVaultFile, kPasswordVaultFile})
    if (file_exists(*dir / std::string(name))) return true;
  return false;
}

Result<bool> vault_file_exists(const AppHandle& app, std::string_view filename) {
  if (!is_vault_filename(filename)) return fail("Invalid vault filename");
  auto dir = app.data_dir();
  if (!dir) return fail(dir.error());
  return file_exists(*dir / std::string(filename));
}

Result<void> delete_vault_file(const AppHandle& app, std::string_view filename) {
  if (!is_vault_filename(filename)) return fail("Invalid vault filename");
  auto dir = app.data_dir();
  if (!dir) return fail(dir.error());
  return remove_if_present(*dir / std::string(filename));
}

Result<bool> old_key_exists(const AppHandle& app) {
  auto dir = app.data_dir();
  if (!dir) return fail(dir.error());
  return file_exists(*dir / std::string(kOldKeyFile));
}

Result<std::string> read_old_key(const AppHandle& app) {
  auto dir = app.data_dir();
  if (!dir) return fail(dir.error());
  auto path = *dir / std::string(kOldKeyFile);
  if (!file_exists(path)) return fail("Old key file does not exist");
  // One byte more than a key is enough to tell a wrong length; a huge file is never read whole.
  auto bytes = read_prefix(path, 33);
  if (!bytes) return fail(bytes.error());
  // A 33-byte result means the file is longer than 32 bytes; that and a short file are both
  // refused. In either case the bytes are zeroed before the error returns.
  if (bytes->size() != 32) {
    sodium_memzero(bytes->data(), bytes->size());
    return fail("Invalid old key file");
  }
  std::string out = base64_encode(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  return out;
}

Result<void> delete_old_key(const AppHandle& app) {
  auto dir = app.data_dir();
  if (!dir) return fail(dir.error());
  return remove_if_present(*dir / std::string(kOldKeyFile));
}

Result<std::string> get_biometric_vault_password(const AppHandle& app) {
  return get_biometric_vault_password(app, machine_identity_files());
}

Result<std::string> get_biometric_vault_password(const AppHandle& app,
                                                 std::span<const std::filesystem::path> identity_files) {
  auto dir = app.data_dir();
  if (!dir) return fail("Failed to get app data dir: " + dir.error());
  // The directory text, the machine record (empty when none could be read) and the suffix are
  // joined with no separators. The Base64 text of their 32-byte SHA-256 digest is the password, so
  // it changes if the data directory moves or the identity record changes.
  std::string input = utf8::repaired(dir->string());
  input += machine_identity(identity_files);
  input += settings::kBiometricVaultSuffix;
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return base64_encode(digest);
}

}  // namespace velmora::crypto
