#pragma once
// Small owning wrappers over SQLite connections and statements, with values and rows in the
// JSON forms the page and the sync engine use.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json.h"
#include "base/owned.h"
#include "base/result.h"

namespace velmora::sqlite {

enum class OpenMode {
  ReadWrite,        // the file must exist
  ReadWriteCreate,  // a missing file is created (mode 0600)
};

// How long a connection waits for another connection's lock before it reports "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

// How a JSON value goes into a placeholder. One rule for each kind of value; null is NULL in both.
enum class Binding {
  // Booleans as 0/1, whole numbers as 64-bit integers (a whole double too, within their range;
  // an unsigned one beyond it as a double), other numbers as doubles, strings as text; arrays and
  // objects are refused. Values the page and this program's own statements compute with.
  Typed,
  // Every value as text: booleans "1"/"0", numbers in their shortest decimal digits, strings as
  // they are, arrays and objects as their JSON. For a row another device sent: its TEXT columns
  // keep the digits as they travelled (0.30000000000000004, 18446744073709551615, 1e+20), where
  // a bound double would be written as SQLite's fifteen digits ('0.3', '1.0e+20'); INTEGER and
  // REAL columns take the text to the same number either way.
  SentText,
};

// Binds `value` to placeholder `index` (from 1) by `rule`. Fails with the position and kind of
// an unsupported value, or SQLite's text.
Result<void> bind(sqlite3_stmt* stmt, int index, const Json& value, Binding rule = Binding::Typed);
Result<void> bind_text(sqlite3_stmt* stmt, int index, std::string_view text);
Result<void> bind_integer(sqlite3_stmt* stmt, int index, std::int64_t value);
// The text `Binding::SentText` binds for a non-null value.
std::string sent_text(const Json& value);

// One column of the row a statement stands on, as SQLite stores it. Texts and blobs point into
// the statement: they hold until it steps or resets.
using Blob = std::span<const std::uint8_t>;
using Stored = std::variant<std::nullptr_t, std::int64_t, double, std::string_view, Blob>;
Stored column(sqlite3_stmt* stmt, int index);
// The same as a JSON value: integer, number, string (invalid UTF-8 replaced by U+FFFD), null,
// and a blob as an array of byte numbers.
Json column_json(sqlite3_stmt* stmt, int index);

struct Changes {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

class Statement {
 public:
  Statement() = default;

  // Binds a JSON array (null or an empty array binds nothing) to the placeholders in order, by
  // `Binding::Typed`. The count must match the statement's placeholders.
  Result<void> bind(const Json& values);

  // True when a row is ready, false when the statement is done; fails with SQLite's text.
  Result<bool> step();
  // The current row as an object keyed by column name in statement order, each value as
  // `column_json` reads it.
  Json row() const;
  // Steps to the end and answers every row.
  Result<Json> rows();
  // Steps to the end, dropping rows; answers the rows this statement changed and the
  // connection's last inserted row id.
  Result<Changes> run();
  // Ready to step again with the same bindings; clears nothing.
  void reset();

  bool read_only() const;
  // Columns of the rows the statement answers; 0 for one that answers none.
  int column_count() const { return sqlite3_column_count(stmt_.get()); }
  sqlite3_stmt* get() const { return stmt_.get(); }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  Owned<sqlite3_stmt, sqlite3_finalize> stmt_;
};

class Database {
 public:
  Database() = default;

  // Opens the file with foreign-key enforcement on (checked) and the busy timeout set.
  // Fails with SQLite's own text (e.g. "unable to open database file").
  static Result<Database> open(const std::filesystem::path& file, OpenMode mode = OpenMode::ReadWrite);

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* get() const { return db_.get(); }
  // sqlite3_errmsg of the connection.
  std::string error() const;

  // Exactly one statement: text after it other than blanks, comments and semicolons is refused,
  // and so is a text with no statement at all, or one holding a NUL character.
  Result<Statement> prepare(std::string_view sql) const;
  // One statement with values: every row, or the changes.
  Result<Json> select(std::string_view sql, const Json& values = Json::array()) const;
  Result<Changes> execute(std::string_view sql, const Json& values = Json::array()) const;
  // Every statement of a script, without values (schema texts, BEGIN/COMMIT).
  Result<void> exec(std::string_view script) const;

  // Switches enforcement and reads the setting back: SQLite ignores the switch inside a
  // transaction, and that must not pass silently.
  Result<void> set_foreign_keys(bool on) const;
  Result<bool> foreign_keys() const;
  bool in_transaction() const { return db_ && sqlite3_get_autocommit(db_.get()) == 0; }

 private:
  Owned<sqlite3, sqlite3_close_v2> db_;
};

// Switches off what lets SQL reach native code or the file beyond SQL, on every connection of
// ours: registering or looking up an FTS3 tokenizer (it hands out and takes native pointers),
// loading an extension, writing the schema or the file's pages directly (defensive mode), and
// running functions or virtual tables not marked harmless from the schema (a trigger or view
// someone planted in the file, run by whoever's statement touches its table).
Result<void> lock_down(const Database& db);

// Rolls back on destruction unless committed; for a group of statements that must hold together.
class Transaction {
 public:
  // "BEGIN IMMEDIATE": takes the write lock at once, so a later write cannot fail midway on
  // another connection's lock.
  static Result<Transaction> begin(const Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(const Database* db) : db_(db) {}
  const Database* db_;
};

}  // namespace velmora::sqlite
