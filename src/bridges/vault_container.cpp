/*
 * Seals a map of named clients, each holding named byte records, into one AES-256-GCM file, and
 * opens that file again. seal serialises the contents into guarded memory and writes a header with
 * a fresh random salt and nonce. It then derives the key from the password hash and that salt
 * through derive_key, and encrypts with the header as associated data. open checks the header,
 * derives the same key, decrypts and verifies into guarded memory, and hands the plaintext to
 * parse_contents, which walks it with Reader.
 */
#include "bridges/vault_container.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>

#include "base/owned.h"
#include "base/random.h"

namespace velmora::vault_container {

namespace {

// HKDF info mixed into every derived key, so the same hash and salt under a different info string
// give a different key.
constexpr std::string_view kHkdfInfo = "velmora vault snapshot v1";

// Expands the password hash into a 32-byte AES key with HKDF-SHA256 over the file's salt, writing
// straight into guarded memory. Any OpenSSL failure clears the error queue and gives a plain
// message.
Result<GuardedBytes> derive_key(const GuardedBytes& password_hash, std::span<const std::uint8_t> salt) {
  auto key = GuardedBytes::make(32);
  if (!key) return key;
  Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return fail("HKDF is not available");
  Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return fail("HKDF is not available");
  auto ikm = password_hash.read();
  // A writable array because the parameter constructor takes a non-const char pointer; the size 0
  // lets OpenSSL take the length from the terminating zero.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.bytes().data()),
                                        ikm.bytes().size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kHkdfInfo.data()), kHkdfInfo.size()),
      OSSL_PARAM_construct_end()};
  auto out = key->write();
  if (EVP_KDF_derive(ctx.get(), out.bytes().data(), out.bytes().size(), params) != 1) {
    ERR_clear_error();
    return fail("HKDF failed");
  }
  return key;
}

// Writes v as four little-endian bytes at `at`, which must have room for them; 0x01020304 becomes
// 04 03 02 01.
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads the serialised contents; every length is checked against what is left.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool u32(std::uint32_t& v) {
    // at_ never passes the end, so the subtraction cannot wrap; with fewer than four bytes left
    // the read is refused and at_ stays where it was.
    if (b_.size() - at_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b_[at_ + i]) << (8 * i);
    at_ += 4;
    return true;
  }
  // A u32 length followed by that many bytes, refused when the length is above max or more than
  // what is left. The span points into the input, so it is valid only while that buffer is.
  bool bytes(std::size_t max, std::span<const std::uint8_t>& out) {
    std::uint32_t n;
    if (!u32(n) || n > max || b_.size() - at_ < n) return false;
    out = b_.subspan(at_, n);
    at_ += n;
    return true;
  }
  // True only when every byte has been consumed, so trailing bytes make parse_contents refuse.
  bool done() const { return at_ == b_.size(); }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
};

std::string as_text(std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

}  // namespace

Result<Contents> parse_contents(std::span<const std::uint8_t> plain) {
  Contents c;
  Reader r(plain);
  std::uint32_t clients;
  if (!r.u32(clients)) return fail(std::string(kCannotOpen));
  for (std::uint32_t i = 0; i < clients; ++i) {
    std::span<const std::uint8_t> name;
    std::uint32_t records;
    if (!r.bytes(kMaxNameBytes, name) || !r.u32(records)) return fail(std::string(kCannotOpen));
    // A client name that appears twice merges into one map entry; a repeated record key keeps the
    // value read last.
    auto& client = c.clients[as_text(name)];
    for (std::uint32_t k = 0; k < records; ++k) {
      std::span<const std::uint8_t> key, value;
      if (!r.bytes(kMaxNameBytes, key) || !r.bytes(kMaxRecordBytes, value)) return fail(std::string(kCannotOpen));
      auto v = GuardedBytes::copy_of(value);
      if (!v) return fail(v.error());
      client.insert_or_assign(as_text(key), std::move(*v));
    }
  }
  if (!r.done()) return fail(std::string(kCannotOpen));
  return c;
}

Result<std::vector<std::uint8_t>> seal(const Contents& contents, const GuardedBytes& password_hash) {
  // The size is computed first so the plaintext buffer is allocated once: 4 for the client count,
  // 8 per client for name length and record count, 8 per record for key and value lengths. One
  // client "a" with one 3-byte record "k" gives 4 + 9 + 12 = 25, and a file of 37 + 25 + 16 = 78
  // bytes.
  std::size_t size = 4;
  for (const auto& [name, records] : contents.clients) {
    if (name.size() > kMaxNameBytes) return fail("vault client name too long");
    size += 8 + name.size();
    for (const auto& [key, value] : records) {
      if (key.size() > kMaxNameBytes) return fail("vault record key too long");
      if (value.size() > kMaxRecordBytes) return fail("vault record too large");
      size += 8 + key.size() + value.size();
    }
  }
  // The same name, record and file limits that open and parse_contents enforce are checked here
  // before anything is written.
  if (size + kHeaderSize + kTagSize > kMaxFileBytes) return fail("vault too large");

  auto plain = GuardedBytes::make(size);
  if (!plain) return fail(plain.error());
  {
    auto w = plain->write();
    std::uint8_t* at = w.bytes().data();
    auto put = [&](std::string_view s) {
      put_u32(at, static_cast<std::uint32_t>(s.size()));
      std::memcpy(at + 4, s.data(), s.size());
      at += 4 + s.size();
    };
    put_u32(at, static_cast<std::uint32_t>(contents.clients.size()));
    at += 4;
    for (const auto& [name, records] : contents.clients) {
      put(name);
      put_u32(at, static_cast<std::uint32_t>(records.size()));
      at += 4;
      for (const auto& [key, value] : records) {
        put(key);
        put_u32(at, static_cast<std::uint32_t>(value.size()));
        auto v = value.read();
        if (!v.bytes().empty()) std::memcpy(at + 4, v.bytes().data(), v.bytes().size());
        at += 4 + value.size();
      }
    }
  }

  std::vector<std::uint8_t> file(kHeaderSize + size + kTagSize);
  std::memcpy(file.data(), kMagic.data(), kMagic.size());
  file[8] = kVersion;
  // Salt and nonce are fresh on every seal and are filled in before the header is fed as
  // associated data below, so the tag covers them.
  random_bytes(std::span(file.data() + 9, kSaltSize + kNonceSize));
  auto key = derive_key(password_hash, std::span(file.data() + 9, kSaltSize));
  if (!key) return fail(key.error());

  Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  auto k = key->read();
  auto p = plain->read();
  int len = 0;
  std::uint8_t* body = file.data() + kHeaderSize;
  const std::uint8_t* nonce = file.data() + 9 + kSaltSize;
  // The first update, with a null output, feeds the whole header as associated data, so a changed
  // magic, version, salt or nonce fails the tag on open. The tag is written right after the
  // ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k.bytes().data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, file.data(), static_cast<int>(kHeaderSize)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, p.bytes().data(), static_cast<int>(size)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + size) != 1) {
    ERR_clear_error();
    return fail("vault encryption failed");
  }
  return file;
}

Result<Contents> open(std::span<const std::uint8_t> file, const GuardedBytes& password_hash) {
  // The smallest accepted file is 37 + 4 + 16 = 57 bytes: the header, an empty client count and
  // the tag. Every rejection here uses the same text as a wrong password.
  if (file.size() < kHeaderSize + 4 + kTagSize || file.size() > kMaxFileBytes ||
      std::memcmp(file.data(), kMagic.data(), kMagic.size()) != 0 || file[8] != kVersion)
    return fail(std::string(kCannotOpen));
  auto key = derive_key(password_hash, file.subspan(9, kSaltSize));
  // A failure to derive the key returns its own error rather than kCannotOpen.
  if (!key) return fail(key.error());
  std::size_t size = file.size() - kHeaderSize - kTagSize;
  auto plain = GuardedBytes::make(size);
  if (!plain) return fail(plain.error());
  {
    Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    auto k = key->read();
    auto w = plain->write();
    int len = 0, fin = 0;
    const std::uint8_t* body = file.data() + kHeaderSize;
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k.bytes().data(), file.data() + 9 + kSaltSize) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, file.data(), static_cast<int>(kHeaderSize)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), w.bytes().data(), &len, body, static_cast<int>(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<std::uint8_t*>(body + size)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), w.bytes().data() + len, &fin) != 1) {
      ERR_clear_error();
      return fail(std::string(kCannotOpen));
    }
  }
  auto p = plain->read();
  // The decrypted bytes stay in guarded memory; parsing copies each value into its own
  // GuardedBytes.
  return parse_contents(p.bytes());
}

}  // namespace velmora::vault_container
