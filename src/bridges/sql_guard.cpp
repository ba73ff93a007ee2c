#include "bridges/sql_guard.h"

#include <cstring>
#include <iterator>
#include <optional>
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

// A width or precision of a printf format above the bound, as SQLite's printf would read it: a
// number in the format, or for a "*" the next argument (negative ones count as their size).
std::optional<std::string> unbounded_field(std::string_view format, int argc, sqlite3_value** argv) {
  int next = 1;  // the argument after the format
  const std::size_t n = format.size();
  auto field = [&](std::size_t& i) -> std::int64_t {
    if (i < n && format[i] == '*') {
      ++i;
      const std::int64_t v = next < argc ? sqlite3_value_int64(argv[next++]) : 0;
      return v == INT64_MIN ? INT64_MAX : v < 0 ? -v : v;
    }
    std::int64_t v = 0;
    for (; i < n && format[i] >= '0' && format[i] <= '9'; ++i) v = std::min<std::int64_t>(v * 10 + (format[i] - '0'), INT64_MAX / 16);
    return v;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (format[i] != '%') continue;
    if (++i >= n) break;
    if (format[i] == '%') continue;
    while (i < n && std::strchr("-+ #!0,", format[i]) && format[i] != '\0') ++i;
    std::int64_t width = field(i), precision = 0;
    if (i < n && format[i] == '.') precision = field(++i);
    if (std::max(width, precision) > kMaxPrintfWidth)
      return "A width or precision above " + std::to_string(kMaxPrintfWidth) + " is not allowed in printf";
    while (i < n && format[i] == 'l') ++i;
    ++next;  // the value the conversion writes
  }
  return std::nullopt;
}

// How many virtual machine steps a statement takes between two looks at its time and at the
// close: a look costs a read of the clock, a thousand steps a few microseconds.
constexpr int kStepsBetweenLooks = 1000;

}  // namespace

void Guard::install(const sqlite::Database& db) {
  sqlite3_set_authorizer(db.get(), authorize, this);
  sqlite3_progress_handler(db.get(), kStepsBetweenLooks, progress, this);
  // One function call is one step however long it takes: what bounds a printf's or zeroblob's
  // time is the size of what it may make.
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxValueBytes));
  // SQLite's printf writes a %c's precision one character at a time within one step, so that no
  // look at the clock or the close reaches it: printf('%.*c', 999999999, 'x') works for tens of
  // seconds and answers NULL, whatever the length limit. Its widths and precisions are bounded
  // here; what passes is formatted by SQLite's own printf on a connection of the guard's.
  sqlite3* printer = nullptr;
  if (sqlite3_open_v2(":memory:", &printer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK) {
    printer_.reset(printer);
    sqlite3_limit(printer, SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxValueBytes));
    for (const char* name : {"printf", "format"})
      sqlite3_create_function_v2(db.get(), name, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, this,
                                 bounded_printf, nullptr, nullptr, nullptr);
  } else {
    sqlite3_close_v2(printer);
  }
}

void Guard::bounded_printf(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* guard = static_cast<Guard*>(sqlite3_user_data(context));
  if (argc < 1) return sqlite3_result_null(context);
  if (const auto* format = sqlite3_value_text(argv[0])) {
    std::string_view text(reinterpret_cast<const char*>(format), static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    if (auto refused = unbounded_field(text, argc, argv)) return sqlite3_result_error(context, refused->c_str(), -1);
  }
  auto& call = guard->printer_calls_[argc];
  if (!call) {
    std::string sql = "SELECT printf(?1";
    for (int i = 2; i <= argc; ++i) sql += ", ?" + std::to_string(i);
    sql += ")";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(guard->printer_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
      return sqlite3_result_error(context, sqlite3_errmsg(guard->printer_.get()), -1);
    call.reset(raw);
  }
  sqlite3_stmt* s = call.get();
  for (int i = 0; i < argc; ++i) sqlite3_bind_value(s, i + 1, argv[i]);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) sqlite3_result_value(context, sqlite3_column_value(s, 0));
  else if (rc == SQLITE_TOOBIG) sqlite3_result_error_toobig(context);
  else sqlite3_result_error(context, sqlite3_errmsg(guard->printer_.get()), -1);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
}

std::string Guard::time_limit_text() const {
  const auto ms = limit_.count();
  const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds")
                                           : std::to_string(ms) + " ms";
  return "The statement was stopped: it ran longer than " + limit + ", the most one statement may run";
}

int Guard::progress(void* self) {
  auto* guard = static_cast<Guard*>(self);
  if (guard->stopped_.load(std::memory_order_relaxed)) {
    if (guard->page_statement_) guard->refuse(std::string(kClosingText));
    return 1;
  }
  if (guard->page_statement_ && std::chrono::steady_clock::now() > guard->deadline_) {
    guard->refuse(guard->time_limit_text());
    return 1;
  }
  return 0;
}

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
  // Code the page would leave in the file runs later on every connection that touches its
  // tables, the sync engine's included. The interface makes tables (the outbox) but none of these.
  switch (action) {
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
      return guard->refuse("CREATE TRIGGER is not allowed: the page leaves no code in the database");
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
      return guard->refuse("CREATE VIEW is not allowed: the page leaves no code in the database");
    case SQLITE_CREATE_VTABLE:
      return guard->refuse("CREATE VIRTUAL TABLE is not allowed: the page leaves no code in the database");
    default:
      return SQLITE_OK;
  }
}

PageStatements::PageStatements(Guard& g) : g_(g) {
  g_.page_statement_ = true;
  g_.refusal_.clear();
  next_statement();
}

void PageStatements::next_statement() { g_.deadline_ = std::chrono::steady_clock::now() + g_.limit_; }

PageStatements::~PageStatements() { g_.page_statement_ = false; }

std::string PageStatements::error(std::string sqlite_text) const {
  if (!g_.refusal_.empty()) return g_.refusal_;
  // Interrupted by the close before a step of its own looked.
  if (g_.stopped_.load(std::memory_order_relaxed) && sqlite_text == "interrupted") return std::string(Guard::kClosingText);
  return sqlite_text;
}

}  // namespace velmora::sql
