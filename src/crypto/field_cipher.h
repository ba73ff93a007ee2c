#pragma once
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded_bytes.h"
#include "base/result.h"
#include "base/settings.h"

namespace velmora::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// A copy of the held data key, in guarded memory as the key itself; "Vault is locked" when none
// is held.
Result<GuardedBytes> get_encryption_key();

Result<std::string> encrypt_data_inner(std::string_view plaintext);
Result<std::string> decrypt_data_inner(std::string_view ciphertext);

// The most ciphertexts one decrypt_data_batch call takes; the page sends no more per call.
inline constexpr std::size_t kMaxDecryptBatch = settings::kMaxDecryptBatch;
// The most texts one encrypt_data_batch call takes: the same limit both ways.
inline constexpr std::size_t kMaxEncryptBatch = kMaxDecryptBatch;

// Decrypts a list under one copy of the key. Each item succeeds or fails on its own; the list
// fails as a whole only with "Vault is locked", when a non-empty item needs the key.
Result<std::vector<Result<std::string>>> decrypt_data_many(std::span<const std::string_view> ciphertexts);
// Encrypts a list under one copy of the key, as decrypt_data_many decrypts one.
Result<std::vector<Result<std::string>>> encrypt_data_many(std::span<const std::string_view> plaintexts);

// Passwords (the data key's and the vault files') are at most this many characters, as the
// interface says where a password is chosen; a longer one would only hold up the thread that
// hashes it.
inline constexpr std::size_t kMaxPasswordLength = settings::kMaxPasswordLength;
// "Password is longer than 1024 characters" for one that is; characters are counted as the
// user sees them (code points of the UTF-8 text).
Result<void> check_password_length(std::string_view password);

Result<void> derive_and_set_encryption_key(std::string_view password);
Result<void> set_encryption_key(std::string_view key_base64);
std::string generate_encryption_key();
// Sign-out: the data key goes, and so does whatever an OnLockVault holder keeps of the session.
void lock_vault();
bool is_vault_unlocked();

// Runs `then` at every lock_vault, after the key has gone, for as long as it lives: what holds
// secrets of the signed-in session lets go of them. `then` must not call lock_vault.
class OnLockVault {
 public:
  explicit OnLockVault(std::function<void()> then);
  ~OnLockVault();
  OnLockVault(const OnLockVault&) = delete;
  OnLockVault& operator=(const OnLockVault&) = delete;

 private:
  friend void lock_vault();
  std::function<void()> then_;
};

// AES-256-GCM over bytes with an explicit key: nonce || ciphertext || tag.
Result<std::string> seal(std::span<const std::uint8_t> key, std::string_view plaintext);
Result<std::string> open(std::span<const std::uint8_t> key, std::string_view ciphertext_base64);

// Argon2id (v0x13, 19456 KiB, 2 passes, 1 lane, 32-byte output).
Result<GuardedBytes> argon2id(std::string_view password, std::string_view salt);

}  // namespace velmora::crypto
