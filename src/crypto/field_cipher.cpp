/*
 * Keeps the single field-encryption key in process-wide guarded memory and encrypts and decrypts
 * single texts with it. A key is installed either from a password through Argon2id or from a
 * base64 value, and install swaps it in under g_key_mutex. lock_vault swaps it out and then runs
 * every registered OnLockVault callback. Each operation takes its own guarded copy through
 * get_encryption_key, so the lock is held only for the copy and a later lock or key change does
 * not affect an operation already running.
 */
#include "crypto/field_cipher.h"

#include <argon2.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "base/owned.h"
#include "base/settings.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/utf8.h"

namespace velmora::crypto {

namespace {

// ENCRYPTION_KEY. The key lives in guarded memory only (no access outside a view, locked where
// the system allows, wiped when freed); so does every copy of it that an operation takes.
std::mutex g_key_mutex;
// Empty while the vault is locked; is_vault_unlocked reports exactly whether it holds a key.
std::optional<GuardedBytes> g_key;

// Held while a listener runs, so that none runs once its owner has gone.
std::mutex g_listeners_mutex;
// Raw pointers to live listeners; each OnLockVault adds itself on construction and removes itself
// on destruction.
std::vector<OnLockVault*> g_listeners;

// The new key is first moved into a local and swapped in, so the old key ends up in that local and
// is freed after the lock is released.
void install(GuardedBytes key) {
  std::optional<GuardedBytes> old(std::move(key));
  {
    std::lock_guard lock(g_key_mutex);
    g_key.swap(old);
  }
  // The replaced key is wiped as it is freed, outside the lock.
}

using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Takes only the earliest queued OpenSSL error; when the queue is empty the text is `what` alone.
std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + (code ? std::string(": ") + buf : std::string());
}

constexpr const char* kDecryptFailed = "Decryption failed - invalid key or corrupted data";

}  // namespace

// Returns a fresh guarded copy rather than a view, so the caller can keep using the key after the
// lock is released.
Result<GuardedBytes> get_encryption_key() {
  std::lock_guard lock(g_key_mutex);
  if (!g_key) return fail("Vault is locked");
  auto view = g_key->read();
  return GuardedBytes::copy_of(view.bytes());
}

// Output is the base64 of nonce, ciphertext and tag, with a random nonce per call. GCM ciphertext
// is as long as the plaintext, so a 5-byte text gives 12 + 5 + 16 = 33 bytes before encoding.
Result<std::string> seal(std::span<const std::uint8_t> key, std::string_view plaintext) {
  // OpenSSL takes int lengths; a longer text would be cut silently.
  if (plaintext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 64))
    return fail("aead::Error: plaintext too long");
  std::vector<std::uint8_t> out(kNonceSize + plaintext.size() + kTagSize);
  random_bytes(std::span(out.data(), kNonceSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + plaintext.size()) != 1) {
    // Unlike open, the OpenSSL error is read into the message rather than cleared.
    return fail(openssl_error("aead::Error"));
  }
  return base64_encode(out);
}

Result<std::string> open(std::span<const std::uint8_t> key, std::string_view ciphertext_base64) {
  auto raw = base64_decode(ciphertext_base64);
  if (!raw) return fail(raw.error());
  // Input shorter than a nonce is reported as invalid ciphertext; input with room for the nonce
  // but not the tag gets the same text as a failed check.
  if (raw->size() < kNonceSize) return fail("Invalid ciphertext");
  if (raw->size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 64)) return fail(kDecryptFailed);
  // A short input would let OpenSSL check a truncated tag.
  if (raw->size() < kNonceSize + kTagSize) return fail(kDecryptFailed);
  std::size_t body = raw->size() - kNonceSize - kTagSize;
  // Decrypted straight into the answer's text; wiped at once when it is not given out.
  std::string plain(body, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
  auto refuse = [&](std::string why) {
    sodium_memzero(plain.data(), plain.size());
    return fail(std::move(why));
  };
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), raw->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, raw->data() + kNonceSize, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, raw->data() + kNonceSize + body) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    ERR_clear_error();
    return refuse(kDecryptFailed);
  }
  // Authenticated bytes that are not valid UTF-8 are still refused and wiped, since the answer is
  // a text.
  if (auto checked = utf8::check(plain); !checked) return refuse(checked.error());
  return plain;
}

// Empty text maps to empty text in both directions and needs no key.
Result<std::string> encrypt_data_inner(std::string_view plaintext) {
  if (plaintext.empty()) return std::string();
  auto key = get_encryption_key();
  if (!key) return fail(key.error());
  auto view = key->read();
  return seal(view.bytes(), plaintext);
}

Result<std::string> decrypt_data_inner(std::string_view ciphertext) {
  if (ciphertext.empty()) return std::string();
  auto key = get_encryption_key();
  if (!key) return fail(key.error());
  auto view = key->read();
  return open(view.bytes(), ciphertext);
}

namespace {
// Each non-empty text through `one` under a single copy of the key, taken when the first needs it.
template <class One>
Result<std::vector<Result<std::string>>> each_under_key(std::span<const std::string_view> texts, One one) {
  // Answers line up with texts by index; an empty text gets an empty answer without touching the
  // key.
  std::vector<Result<std::string>> out;
  out.reserve(texts.size());
  std::optional<GuardedBytes> key;
  for (std::string_view text : texts) {
    if (text.empty()) {
      out.emplace_back(std::string());
      continue;
    }
    // The key is fetched only when first needed, so a list of only empty texts succeeds while
    // locked, but a locked vault fails the whole list as soon as one non-empty text appears.
    if (!key) {
      auto k = get_encryption_key();
      if (!k) return fail(k.error());
      key = std::move(*k);
    }
    auto view = key->read();
    out.push_back(one(view.bytes(), text));
  }
  return out;
}
}  // namespace

Result<std::vector<Result<std::string>>> decrypt_data_many(std::span<const std::string_view> ciphertexts) {
  return each_under_key(ciphertexts, [](std::span<const std::uint8_t> key, std::string_view text) { return open(key, text); });
}

Result<std::vector<Result<std::string>>> encrypt_data_many(std::span<const std::string_view> plaintexts) {
  return each_under_key(plaintexts, [](std::span<const std::uint8_t> key, std::string_view text) { return seal(key, text); });
}

// Argon2id with two passes, 19456 KiB of memory and one lane, written directly into a kKeySize
// guarded buffer.
Result<GuardedBytes> argon2id(std::string_view password, std::string_view salt) {
  auto out = GuardedBytes::make(kKeySize);
  if (!out) return out;
  auto w = out->write();
  int rc = argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt.data(), salt.size(),
                             w.bytes().data(), w.bytes().size());
  if (rc != ARGON2_OK) return fail(argon2_error_message(rc));
  return out;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so the two-byte "é" counts
// once; the bytes are not otherwise checked here.
Result<void> check_password_length(std::string_view password) {
  std::size_t characters = 0;
  for (unsigned char c : password)
    if ((c & 0xC0) != 0x80) ++characters;
  if (characters > kMaxPasswordLength)
    return fail("Password is longer than " + std::to_string(kMaxPasswordLength) + " characters");
  return {};
}

Result<void> derive_and_set_encryption_key(std::string_view password) {
  if (auto r = check_password_length(password); !r) return r;
  // A fixed salt from settings, so the same password always yields the same key; the Argon2
  // parameters are those of argon2id above.
  constexpr std::string_view salt = settings::kKeyDerivationSalt;
  if (salt.size() < ARGON2_MIN_SALT_LENGTH) return fail("Failed to create salt: salt too short");
  // Hashed straight into guarded memory: the key never sits anywhere else.
  auto key = GuardedBytes::make(kKeySize);
  if (!key) return fail("Failed to hash password: " + key.error());
  {
    auto out = key->write();
    int rc = argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt.data(), salt.size(),
                               out.bytes().data(), out.bytes().size());
    if (rc != ARGON2_OK) return fail("Failed to hash password: " + std::string(argon2_error_message(rc)));
  }
  if (key->empty()) return fail("No hash output");
  if (key->size() < kKeySize) return fail("Hash output too short");
  install(std::move(*key));
  return {};
}

Result<void> set_encryption_key(std::string_view key_base64) {
  auto raw = base64_decode(key_base64);
  if (!raw) return fail(raw.error());
  // Anything but exactly kKeySize decoded bytes is refused, and the decoded copy is wiped on every
  // path after decoding.
  if (raw->size() != kKeySize) {
    sodium_memzero(raw->data(), raw->size());
    return fail("Invalid encryption key length");
  }
  auto key = GuardedBytes::copy_of(*raw);
  sodium_memzero(raw->data(), raw->size());
  if (!key) return fail(key.error());
  install(std::move(*key));
  return {};
}

// Returns the new key as base64 without installing it; the raw bytes are wiped before returning.
std::string generate_encryption_key() {
  std::array<std::uint8_t, kKeySize> key{};
  random_bytes(key);
  std::string out = base64_encode(key);
  sodium_memzero(key.data(), key.size());
  return out;
}

// The key is removed under its own lock, and the listeners then run under the listener lock, so no
// listener is destroyed while it is being called.
void lock_vault() {
  std::optional<GuardedBytes> old;
  {
    std::lock_guard lock(g_key_mutex);
    g_key.swap(old);
  }
  std::lock_guard lock(g_listeners_mutex);
  for (auto* listener : g_listeners) listener->then_();
}

OnLockVault::OnLockVault(std::function<void()> then) : then_(std::move(then)) {
  std::lock_guard lock(g_listeners_mutex);
  g_listeners.push_back(this);
}

// Waits for any lock_vault callback run in progress before removing itself.
OnLockVault::~OnLockVault() {
  std::lock_guard lock(g_listeners_mutex);
  std::erase(g_listeners, this);
}

bool is_vault_unlocked() {
  std::lock_guard lock(g_key_mutex);
  return g_key.has_value();
}

}  // namespace velmora::crypto
