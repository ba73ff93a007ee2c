// The bare side of bench/carry_over.mjs: a carry-over done in one process with nothing between
// the work and the libraries. Every customer's protected fields are opened with AES-256-GCM under
// one key and sealed under another (OpenSSL), and one SQLite transaction writes the rows back with
// an outbox row each carrying the row as JSON (the same statements the interface sends).
//
//   bench_carry_over_bare DB FROM_KEY_HEX TO_KEY_HEX       prints the milliseconds it took
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
// The protected fields, in the order the update binds them as parameters 1 to 5.
constexpr const char* kFields[] = {"name", "address", "postal_code", "city", "country"};

// Two hex digits make one byte, and an odd last digit is dropped: "0a1" gives the single byte
// 0x0a. std::stoi throws on a pair that starts with no hex digit.
std::vector<unsigned char> from_hex(const char* hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

// Four characters for every started three bytes, so 16 bytes give 4 * 6 = 24 characters. The
// string is then cut to the count EVP_EncodeBlock reports.
std::string b64(const std::vector<unsigned char>& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// EVP_DecodeBlock counts each '=' of padding as a zero byte, so the padding is taken off again:
// "AAA=" decodes to 3 bytes and keeps 2.
std::vector<unsigned char> unb64(const std::string& in) {
  std::vector<unsigned char> out(3 * in.size() / 4 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  std::size_t pad = in.size() >= 2 ? (in[in.size() - 1] == '=') + (in[in.size() - 2] == '=') : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The decoded text is laid out as a 12-byte nonce, then the ciphertext, then a 16-byte tag, so 28
// bytes is the least that can open. A 40-byte value yields 12 plain bytes. The chain stops at the
// first failing step, and a tag that does not match makes the final step fail, so the answer is
// false.
bool open_field(const std::vector<unsigned char>& key, const std::string& text, std::string& plain) {
  auto raw = unb64(text);
  if (raw.size() < 28) return false;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  plain.resize(raw.size() - 28);
  int len = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), raw.data()) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len, raw.data() + 12, static_cast<int>(plain.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, raw.data() + raw.size() - 16) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// Each call draws a fresh random nonce and writes the same nonce, ciphertext and tag layout that
// open_field reads. GCM's final step adds no bytes, so the tag lands at 12 + plain.size().
std::string seal_field(const std::vector<unsigned char>& key, const std::string& plain) {
  std::vector<unsigned char> out(12 + plain.size() + 16);
  RAND_bytes(out.data(), 12);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), out.data());
  EVP_EncryptUpdate(c, out.data() + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + 12 + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
  EVP_CIPHER_CTX_free(c);
  return b64(out);
}

// Each column becomes JSON by its stored type. Text and blobs both fall to the default and become
// strings.
Json column(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(s, i);
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, i);
    case SQLITE_NULL:
      return nullptr;
    default:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)), static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  }
}

// Binds only null, integer and string values. A float or boolean makes get_ref throw.
void bind_value(sqlite3_stmt* s, int i, const Json& v) {
  if (v.is_null()) sqlite3_bind_null(s, i);
  else if (v.is_number_integer()) sqlite3_bind_int64(s, i, v.get<std::int64_t>());
  else {
    const auto& t = v.get_ref<const std::string&>();
    sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_carry_over_bare DB FROM_KEY_HEX TO_KEY_HEX\n");
    return 2;
  }
  auto from = from_hex(argv[2]), to = from_hex(argv[3]);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return std::fprintf(stderr, "cannot open %s\n", argv[1]), 1;
  // The time covers the read, every field's decryption and encryption, and the write, but not
  // opening the database.
  auto t0 = std::chrono::steady_clock::now();

  std::vector<Json> rows;
  sqlite3_stmt* read = nullptr;
  // Every row is read into memory before any write, and the outbox payload later takes all of a
  // row's columns.
  sqlite3_prepare_v2(db, "SELECT * FROM customers ORDER BY id", -1, &read, nullptr);
  while (sqlite3_step(read) == SQLITE_ROW) {
    Json row = Json::object();
    for (int i = 0; i < sqlite3_column_count(read); ++i) row[sqlite3_column_name(read, i)] = column(read, i);
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(read);

  std::string plain;
  for (auto& row : rows)
    for (const char* f : kFields)
      if (row[f].is_string() && !row[f].get_ref<const std::string&>().empty()) {
        if (!open_field(from, row[f].get<std::string>(), plain)) {
          std::fprintf(stderr, "a field does not open under the first key\n");
          return 1;
        }
        row[f] = seal_field(to, plain);
      }

  // IMMEDIATE takes the write lock before the first statement rather than at the first write.
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt *update = nullptr, *outbox = nullptr;
  // IS compares NULL with NULL as equal, so a row with no updated_at still matches. A row whose
  // updated_at changed since the read is skipped, and the step still returns SQLITE_DONE.
  sqlite3_prepare_v2(db, "UPDATE customers SET name = ?, address = ?, postal_code = ?, city = ?, country = ? WHERE id = ? AND updated_at IS ?", -1, &update, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, payload, hlc_wall_time, hlc_logical, created_at)"
                     " VALUES (?, ?, 'customers', 'upsert', ?, ?, 0, ?)",
                     -1, &outbox, nullptr);
  // Every outbox row of this run shares one wall time, with the logical part 0.
  long long now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  unsigned char id[16];
  for (const auto& row : rows) {
    for (int k = 0; k < 5; ++k) bind_value(update, k + 1, row[kFields[k]]);
    bind_value(update, 6, row["id"]);
    bind_value(update, 7, row["updated_at"]);
    if (sqlite3_step(update) != SQLITE_DONE) return std::fprintf(stderr, "%s\n", sqlite3_errmsg(db)), 1;
    sqlite3_reset(update);
    // The message id is 16 random bytes, base64-encoded to 24 characters.
    RAND_bytes(id, sizeof id);
    bind_value(outbox, 1, b64(std::vector<unsigned char>(id, id + 16)));
    bind_value(outbox, 2, row["uuid"]);
    // ordered_json keeps the columns in the order they were read, and the payload holds the
    // resealed fields.
    bind_value(outbox, 3, row.dump());
    sqlite3_bind_int64(outbox, 4, now);
    bind_value(outbox, 5, "2025-01-01T00:00:00.000Z");
    if (sqlite3_step(outbox) != SQLITE_DONE) return std::fprintf(stderr, "%s\n", sqlite3_errmsg(db)), 1;
    sqlite3_reset(outbox);
  }
  sqlite3_finalize(update);
  sqlite3_finalize(outbox);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return std::fprintf(stderr, "%s\n", sqlite3_errmsg(db)), 1;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  sqlite3_close(db);
  std::printf("%.3f\n", ms);
  return 0;
}
