/*
 * Writes SQLite results straight into one byte buffer as JSON text. changes writes the counts
 * object. rows steps a statement to its end, works out the column keys once, and writes each row
 * as an object, each column through value by its stored type. The size limit is checked after each
 * row and at the end, and before a text or blob is copied in, so the buffer stays near the limit;
 * take hands the buffer to the caller.
 */
#include "base/json_rows.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <string>

#include "base/json.h"

namespace velmora {

// The limit is checked once, after the whole object is written.
Result<void> JsonRowWriter::changes(const sqlite::Changes& c) {
  put(R"({"rowsAffected":)");
  integer(c.rows_affected);
  put(R"(,"lastInsertId":)");
  integer(c.last_insert_id);
  put('}');
  return within_limit();
}

Result<void> JsonRowWriter::rows(sqlite::Statement& statement) {
  sqlite3_stmt* s = statement.get();
  // Keys are worked out before the first step and reused for every row.
  Columns columns = columns_of(s);
  put('[');
  bool first = true;
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // The message is copied before the reset so that it describes the failed step.
      std::string text = sqlite3_errmsg(sqlite3_db_handle(s));
      sqlite3_reset(s);
      return fail(std::move(text));
    }
    if (!first) put(',');
    first = false;
    put('{');
    for (std::size_t k = 0; k < columns.keys.size(); ++k) {
      if (k) put(',');
      // Each key is already quoted and ends in the colon.
      out_.insert(out_.end(), columns.keys[k].begin(), columns.keys[k].end());
      // On any failure the statement is reset before returning, so it can be stepped again.
      if (auto r = value(s, columns.source[k]); !r) {
        sqlite3_reset(s);
        return r;
      }
    }
    put('}');
    // Integers and reals are written unchecked, so the text can pass the limit by part of one row
    // before this check refuses it.
    if (auto r = within_limit(); !r) {
      sqlite3_reset(s);
      return r;
    }
  }
  put(']');
  sqlite3_reset(s);
  return within_limit();
}

JsonRowWriter::Columns JsonRowWriter::columns_of(sqlite3_stmt* s) {
  Columns c;
  std::map<std::string, std::size_t> slot;
  const int n = sqlite3_column_count(s);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(s, i);
    std::string key = name ? std::string(name) : std::to_string(i);
    // slot maps each name to its key position. For columns a, b, a the keys are "a" and "b" with
    // source [2, 1]: the name keeps its first place and takes the last column's value. A column
    // with no name is keyed by its index.
    auto [at, fresh] = slot.emplace(key, c.keys.size());
    if (!fresh) {
      c.source[at->second] = i;
      continue;
    }
    std::vector<std::uint8_t> text;
    append_json_ascii_string(text, key);
    text.push_back(':');
    c.keys.push_back(std::move(text));
    c.source.push_back(i);
  }
  return c;
}

Result<void> JsonRowWriter::within_limit() const {
  if (out_.size() > limit_) return fail(std::string(too_large_));
  return {};
}

// Room for `more` bytes, growing as a vector does but never far past the limit.
Result<void> JsonRowWriter::room(std::size_t more) {
  // The first test refuses a value that alone exceeds the limit, before the sum is formed.
  if (more > limit_ || out_.size() + more > limit_) return fail(std::string(too_large_));
  if (out_.capacity() - out_.size() < more)
    out_.reserve(std::min(std::max(out_.size() + more, out_.capacity() * 2), limit_ + 64));
  return {};
}

void JsonRowWriter::integer(std::int64_t v) {
  // 24 bytes hold the longest int64, the 20 characters of its minimum.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_.insert(out_.end(), buf, end);
}

Result<void> JsonRowWriter::value(sqlite3_stmt* s, int i) {
  const sqlite::Stored stored = sqlite::column(s, i);
  if (auto* v = std::get_if<std::int64_t>(&stored)) {
    integer(*v);
    return {};
  }
  if (auto* d = std::get_if<double>(&stored)) {
    if (!std::isfinite(*d)) {
      put("null");  // as the JSON writer writes what JSON cannot hold
      return {};
    }
    char buf[64];
    // nlohmann's own number writer is used so that reals come out as Json::dump writes them.
    char* end = ::nlohmann::detail::to_chars(buf, buf + sizeof buf, *d);
    out_.insert(out_.end(), buf, end);
    return {};
  }
  if (auto* text = std::get_if<std::string_view>(&stored)) {
    // Escapes only add to the text's own length.
    if (auto r = room(text->size() + 2); !r) return r;
    append_json_ascii_string(out_, *text);
    return {};
  }
  if (auto* blob = std::get_if<sqlite::Blob>(&stored)) {
    const std::uint8_t* p = blob->data();
    const std::size_t n = blob->size();
    // The size is two brackets, n - 1 commas and each byte's digits. For {7, 42, 255} it is 2 + 2
    // + 1 + 2 + 3 = 10, the length of "[7,42,255]". An empty blob takes 2 bytes, "[]".
    std::size_t size = 2 + (n ? n - 1 : 0);
    for (std::size_t k = 0; k < n; ++k) size += p[k] < 10 ? 1 : p[k] < 100 ? 2 : 3;
    if (auto r = room(size); !r) return r;
    // Written in place: the page reads many a blob as bytes to keep (a stored document).
    std::size_t at = out_.size();
    out_.resize(at + size);
    std::uint8_t* w = out_.data() + at;
    *w++ = '[';
    for (std::size_t k = 0; k < n; ++k) {
      if (k) *w++ = ',';
      std::uint8_t b = p[k];
      // Leading zeros are never written: 42 skips the hundreds and writes '4' then '2'.
      if (b >= 100) *w++ = static_cast<std::uint8_t>('0' + b / 100);
      if (b >= 10) *w++ = static_cast<std::uint8_t>('0' + b / 10 % 10);
      *w++ = static_cast<std::uint8_t>('0' + b % 10);
    }
    *w = ']';
    return {};
  }
  // Reached only for SQL NULL.
  put("null");
  return {};
}

}  // namespace velmora
