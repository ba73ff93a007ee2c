#include "bridges/sql_guard.h"

#include <iterator>
#include <string_view>

namespace velmora::sql {

namespace {

// The pragmas the interface and its tests read, and whether the one value after the name is an
// argument of the read (a table, a limit) or the assignment of a setting. Any other pragma, and
// any of these set to a value, is refused, naming it.
struct ReadablePragma {
  std::string_view name;
  bool takes_argument;
};
constexpr ReadablePragma kReadablePragmas[] = {
    {"data_version", false}, {"foreign_key_check", true}, {"integrity_check", true},
    {"table_info", true},    {"user_version", false},
};

std::string readable_pragmas() {
  std::string list;
  for (std::size_t i = 0; i < std::size(kReadablePragmas); ++i) {
    if (i) list += i + 1 == std::size(kReadablePragmas) ? " and " : ", ";
    list += kReadablePragmas[i].name;
  }
  return list;
}

}  // namespace

void Guard::install(const sqlite::Database& db) { sqlite3_set_authorizer(db.get(), authorize, this); }

int Guard::refuse(std::string why) {
  if (refusal_.empty()) refusal_ = std::move(why);
  return SQLITE_DENY;
}

int Guard::pragma(const char* name, const char* value) {
  if (!name) return SQLITE_DENY;
  // A writable schema lets a statement corrupt the database file beyond repair.
  if (sqlite3_stricmp(name, "writable_schema") == 0) return SQLITE_DENY;
  for (const auto& p : kReadablePragmas) {
    if (sqlite3_stricmp(name, std::string(p.name).c_str()) != 0) continue;
    if (value && !p.takes_argument)
      return refuse("PRAGMA " + std::string(name) +
                    " is not allowed with a value: the page reads pragmas but never sets them");
    return SQLITE_OK;
  }
  // Any other pragma may change how the file is locked, written or checked (locking_mode,
  // journal_mode, foreign_keys, schema_version, temp_store_directory, mmap_size ...).
  return refuse("PRAGMA " + std::string(name) + " is not allowed: the page may read only the pragmas " +
                readable_pragmas());
}

int Guard::authorize(void* self, int action, const char* arg1, const char* arg2, const char*, const char*) {
  auto* guard = static_cast<Guard*>(self);
  // ATTACH would let a statement open a file anywhere; the page's files stay in the data folder.
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  // It answers the address of a tokenizer, and with a second argument installs one at any
  // address: a way into native code. Refused in every form, in a trigger or a view too; none of
  // the bridge's own statements calls it.
  if (action == SQLITE_FUNCTION && arg2 && sqlite3_stricmp(arg2, "fts3_tokenizer") == 0)
    return guard->refuse("The function fts3_tokenizer is not allowed: it reaches native code");
  if (!guard->page_statement_) return SQLITE_OK;
  // Transactions are the bridge's: a batch is one, and a transaction left open by a single
  // statement would make every later batch fail.
  if (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) return SQLITE_DENY;
  if (action == SQLITE_PRAGMA) return guard->pragma(arg1, arg2);
  return SQLITE_OK;
}

PageStatements::PageStatements(Guard& g) : g_(g) {
  g_.page_statement_ = true;
  g_.refusal_.clear();
}

PageStatements::~PageStatements() { g_.page_statement_ = false; }

std::string PageStatements::error(std::string sqlite_text) const {
  return g_.refusal_.empty() ? std::move(sqlite_text) : g_.refusal_;
}

}  // namespace velmora::sql
