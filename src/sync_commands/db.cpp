/*
 * Opens the sync engine's own connections on the database file and learns the shape of a table
 * before rows from other devices are written into it. open_database hands out a connection that
 * has already been read once; table_shape lists a table's columns in stored order, the subset that
 * passes the identifier check, and the columns that reference a parent's id. StatementCache
 * prepares each distinct SQL text once per connection, and query and run bind values to a cached
 * statement and step it.
 */
#include "sync_commands/db.h"

#include <algorithm>
#include <cctype>

#include "base/sql_names.h"

namespace velmora::sync_commands {

Result<sqlite::Database> open_database(const std::filesystem::path& file) {
  // Each failure below carries this prefix, so a caller sees one kind of message whichever step
  // failed.
  const std::string prefix = "Failed to connect to database: ";
  auto db = sqlite::Database::open(file, sqlite::OpenMode::ReadWrite);
  if (!db) return fail(prefix + db.error());
  // A trigger or view in the file runs on whatever connection writes its table: the engine's
  // connections reach no more through it than the page's do.
  if (auto r = sqlite::lock_down(*db); !r) return fail(prefix + r.error());
  // The count is discarded: the read only makes the connection touch the file, so that a file that
  // is not a database fails here.
  if (auto probe = db->select("SELECT count(*) FROM sqlite_master"); !probe) return fail(prefix + probe.error());
  return db;
}

bool TableShape::has(std::string_view column) const { return find(column) != nullptr; }

// A linear search in stored order; with duplicate names the first one wins.
const Column* TableShape::find(std::string_view column) const {
  for (const auto& c : columns)
    if (c.name == column) return &c;
  return nullptr;
}

// A plain name that is not a column gets "Invalid column name"; a name that fails the identifier
// check gets that check's own error instead.
Result<void> TableShape::check_column(const std::string& name) const {
  if (plain_columns.contains(name)) return {};
  if (auto c = sql_names::validate_column_name(name); !c) return fail(c.error());
  return fail("Invalid column name: " + name);
}

Result<TableShape> table_shape(const sqlite::Database& db, std::string_view table) {
  TableShape shape;
  const std::string quoted = sql_names::quote_identifier(table);
  auto info = db.select("PRAGMA table_info(" + quoted + ")");
  if (!info) return fail(info.error());
  for (const auto& row : *info) {
    Column c;
    c.name = row.value("name", std::string());
    // A column declared without a type keeps an empty declared_type.
    if (row.contains("type") && row["type"].is_string()) c.declared_type = row["type"].get<std::string>();
    std::transform(c.declared_type.begin(), c.declared_type.end(), c.declared_type.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    // A column whose name fails the identifier check is still listed in columns, but check_column
    // refuses it because it is missing from plain_columns.
    if (sql_names::validate_column_name(c.name)) shape.plain_columns.insert(c.name);
    shape.columns.push_back(std::move(c));
  }
  if (shape.columns.empty()) return fail("no such table: " + std::string(table));
  auto keys = db.select("PRAGMA foreign_key_list(" + quoted + ")");
  if (!keys) return fail(keys.error());
  for (const auto& row : *keys) {
    // Only references to a parent's id can be mapped from one device's ids to another's.
    auto to = row.find("to");
    // A missing or null "to" means the reference names the parent's primary key, so it is kept;
    // any other named column is skipped. REFERENCES customers(id) is kept, REFERENCES
    // customers(code) is not. When one column appears twice, the later row wins.
    if (to != row.end() && !to->is_null() && !(to->is_string() && to->get<std::string>() == "id")) continue;
    shape.references[row.value("from", std::string())] = row.value("table", std::string());
  }
  return shape;
}

// Keyed by the exact SQL text. A failed prepare is not stored, so the next call tries again. The
// pointer stays valid for the cache's life, because unordered_map elements keep their address when
// the map rehashes.
Result<sqlite::Statement*> StatementCache::get(const std::string& sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return &it->second;
  auto prepared = db_.prepare(sql);
  if (!prepared) return fail(prepared.error());
  return &statements_.emplace(sql, std::move(*prepared)).first->second;
}

Result<Json> query(sqlite::Statement& statement, const Json& values) {
  if (auto r = statement.bind(values); !r) return fail(r.error());
  return statement.rows();
}

Result<sqlite::Changes> run(sqlite::Statement& statement, const Json& values) {
  if (auto r = statement.bind(values); !r) return fail(r.error());
  return statement.run();
}

}  // namespace velmora::sync_commands
