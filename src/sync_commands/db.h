#pragma once
// The sync commands' own connections on the application's "invoice.db": each command opens
// one, uses it and closes it; none shares the SQL bridge's connection.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/handle.h"
#include "base/json.h"
#include "base/result.h"
#include "base/settings.h"
#include "base/sqlite.h"

namespace velmora::sync_commands {

inline constexpr std::string_view kDatabaseFile = settings::kDatabaseName;

// How deep the JSON of one row may nest, in a snapshot as in a change's payload; the row object
// is level 1 (a document's payload carries its items at level 3). Deeper input is refused while
// it is parsed: building and writing such a value recurses once per level.
inline constexpr int kMaxRowDepth = 16;

// Read-write, never creating the file, foreign keys on, locked down as the SQL bridge's
// connections are (sqlite::lock_down). A first read makes a file that is not a
// database fail here rather than at the first real statement. "Failed to connect to database: ...".
Result<sqlite::Database> open_database(const std::filesystem::path& file);

struct Column {
  std::string name;
  std::string declared_type;  // upper case, as written in the schema ("INTEGER", "TEXT", ...)
};

// What the engine needs to know of a table before it writes names taken from other devices.
struct TableShape {
  std::vector<Column> columns;                       // stored order
  std::map<std::string, std::string> references;     // column -> parent table (REFERENCES parent(id))
  bool has(std::string_view column) const;
  const Column* find(std::string_view column) const;
  // A name taken from another device's data must be a plain identifier and one of this table's
  // columns: "Invalid column name: ..." otherwise.
  Result<void> check_column(const std::string& name) const;

  std::unordered_set<std::string> plain_columns;  // the columns that pass the identifier check
};

// PRAGMA table_info and foreign_key_list; the table name must already be a valid one.
Result<TableShape> table_shape(const sqlite::Database& db, std::string_view table);

// Prepared statements kept for the length of one command, keyed by their text.
class StatementCache {
 public:
  explicit StatementCache(const sqlite::Database& db) : db_(db) {}
  Result<sqlite::Statement*> get(const std::string& sql);

 private:
  const sqlite::Database& db_;
  std::unordered_map<std::string, sqlite::Statement> statements_;
};

// Binds, steps to the end and resets: the rows, or the changes.
Result<Json> query(sqlite::Statement& statement, const Json& values);
Result<sqlite::Changes> run(sqlite::Statement& statement, const Json& values);

}  // namespace velmora::sync_commands
