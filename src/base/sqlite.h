#pragma once
// Small owning wrappers over SQLite connections and statements, with values and rows in the
// JSON forms the page and the sync engine use.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

struct Changes {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

class Statement {
 public:
  Statement() = default;

  // Binds a JSON array (null or an empty array binds nothing) to the placeholders in order:
  // null as NULL, booleans as 0/1, whole numbers as 64-bit integers, other numbers as doubles,
  // strings as text. The count must match the statement's placeholders; arrays and objects
  // are refused.
  Result<void> bind(const Json& values);

  // True when a row is ready, false when the statement is done; fails with SQLite's text.
  Result<bool> step();
  // The current row as an object keyed by column name in statement order: INTEGER as integer,
  // REAL as number, TEXT as string (invalid UTF-8 replaced by U+FFFD), NULL as null, BLOB as an
  // array of byte numbers.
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
