#pragma once
// The rows of SQLite statements written as JSON text while they are stepped: no tree of values in
// between, and never more than a stated size.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"

namespace velmora {

// A row is an object keyed by column name in statement order: INTEGER as an integer, REAL as a
// number (one JSON cannot hold as null), TEXT as a string in ASCII with invalid UTF-8 replaced,
// NULL as null and a BLOB as an array of byte numbers. A name that comes twice keeps its first
// place and the last value, as an object does that is filled column by column. The text is what
// Json::dump(-1, ' ', true, Json::error_handler_t::replace) writes of the same rows.
class JsonRowWriter {
 public:
  // Writing fails with `too_large` (a text that outlives the writer) as soon as the text would
  // pass `limit` bytes: a value that would pass it is refused before it is copied.
  JsonRowWriter(std::size_t limit, std::string_view too_large) : limit_(limit), too_large_(too_large) {}

  void put(char c) { out_.push_back(static_cast<std::uint8_t>(c)); }
  void put(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

  // {"rowsAffected":n,"lastInsertId":m}
  Result<void> changes(const sqlite::Changes& c);
  // Steps the statement to its end, writing its rows as one JSON array, and resets it. A failure
  // is SQLite's text, or `too_large`.
  Result<void> rows(sqlite::Statement& statement);

  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  struct Columns {
    std::vector<std::vector<std::uint8_t>> keys;  // "name": written once per statement
    std::vector<int> source;                      // the column whose value goes under each key
  };
  static Columns columns_of(sqlite3_stmt* s);
  Result<void> within_limit() const;
  Result<void> room(std::size_t more);
  void integer(std::int64_t v);
  Result<void> value(sqlite3_stmt* s, int i);

  std::size_t limit_;
  std::string_view too_large_;
  std::vector<std::uint8_t> out_;
};

}  // namespace velmora
