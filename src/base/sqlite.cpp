/*
 * Wraps SQLite for JSON callers. bind maps a JSON value to a parameter by its type, and column and
 * column_json read a value back by its stored type. Statement binds an array of values, steps to
 * SQLITE_DONE and resets itself before returning its rows or change counts. Database::prepare
 * accepts exactly one statement, while exec runs a whole script. Database::open switches foreign
 * keys on and verifies the switch, lock_down turns off risky SQLite features, and Transaction
 * rolls back in its destructor unless commit succeeded.
 */
#include "base/sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace velmora::sqlite {

namespace {

Result<void> checked(sqlite3_stmt* stmt, int rc) {
  // Any code other than SQLITE_OK becomes a failure carrying the connection's current message.
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(sqlite3_db_handle(stmt)));
  return {};
}

}  // namespace

// ---- values

Result<void> bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
  return checked(stmt, sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> bind_integer(sqlite3_stmt* stmt, int index, std::int64_t value) {
  return checked(stmt, sqlite3_bind_int64(stmt, index, value));
}

std::string sent_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      // Booleans go out as "1" and "0". Arrays, objects and null fall to dump and go out as their
      // JSON text.
      return value.get<bool>() ? "1" : "0";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<double>());
      // to_chars writes the shortest form that reads back to the same double; dump is used only if
      // it fails.
      return ec == std::errc() ? std::string(buf, end) : value.dump();
    }
    case Json::value_t::string:
      return value.get<std::string>();
    default:
      return value.dump();
  }
}

Result<void> bind(sqlite3_stmt* stmt, int index, const Json& value, Binding rule) {
  // Null and strings are bound as they are under either rule; only other values are affected by
  // SentText.
  if (value.is_null()) return checked(stmt, sqlite3_bind_null(stmt, index));
  if (value.is_string()) return bind_text(stmt, index, value.get_ref<const std::string&>());
  if (rule == Binding::SentText) return bind_text(stmt, index, sent_text(value));
  switch (value.type()) {
    case Json::value_t::boolean:
      return bind_integer(stmt, index, value.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
      return bind_integer(stmt, index, value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return bind_integer(stmt, index, static_cast<std::int64_t>(u));
      // Values above INT64_MAX are bound as doubles and lose their low digits; 2^64 - 1 reads back
      // as about 1.8446744073709552e19.
      return checked(stmt, sqlite3_bind_double(stmt, index, static_cast<double>(u)));
    }
    case Json::value_t::number_float: {
      // A whole number that arrives as a double (12345.0) is still a whole number: bound as a
      // double it would turn into the text '12345.0' in a TEXT column.
      double d = value.get<double>();
      // The upper bound is exclusive because 2^63 does not fit in int64, while -2^63 does. 12345.0
      // is bound as 12345; 1e19 and 0.5 stay doubles.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return bind_integer(stmt, index, static_cast<std::int64_t>(d));
      return checked(stmt, sqlite3_bind_double(stmt, index, d));
    }
    default:
      return fail("Unsupported value at position " + std::to_string(index) + ": " + value.type_name() +
                  " cannot be bound; pass a string, number, boolean or null");
  }
}

Stored column(sqlite3_stmt* stmt, int index) {
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, index));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, index);
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      // An empty text may come back as a null pointer, so "" stands in for it. The view points
      // into SQLite's memory and is valid only until the statement is stepped or reset again.
      return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, index));
      return Blob(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
    }
    default:
      return nullptr;
  }
}

Json column_json(sqlite3_stmt* stmt, int index) {
  Stored v = column(stmt, index);
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return *d;
  // Text is passed through utf8::repaired before it goes into the Json value; a blob becomes an
  // array of byte numbers.
  if (auto* t = std::get_if<std::string_view>(&v)) return utf8::repaired(*t);
  if (auto* b = std::get_if<Blob>(&v)) {
    Json bytes = Json::array();
    for (std::uint8_t byte : *b) bytes.push_back(byte);
    return bytes;
  }
  return nullptr;
}

// ---- Statement

Result<void> Statement::bind(const Json& values) {
  sqlite3_stmt* s = stmt_.get();
  // Bindings are cleared first, so even a failed call leaves no values from an earlier one.
  sqlite3_clear_bindings(s);
  // Null stands for no values; any other non-array is refused.
  if (!values.is_null() && !values.is_array()) return fail(std::string("values must be an array, not ") + values.type_name());
  std::size_t given = values.is_array() ? values.size() : 0;
  auto wanted = static_cast<std::size_t>(sqlite3_bind_parameter_count(s));
  // For a statement with one parameter given two values, the message reads "The statement takes 1
  // value but 2 were given".
  if (given != wanted)
    return fail("The statement takes " + std::to_string(wanted) + " value" + (wanted == 1 ? "" : "s") + " but " +
                std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  for (std::size_t i = 0; i < given; ++i)
    if (auto r = sqlite::bind(s, static_cast<int>(i + 1), values[i]); !r) return r;
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string text = sqlite3_errmsg(db_);
  // The message is copied before the reset, which leaves the statement ready to step again.
  sqlite3_reset(stmt_.get());
  return fail(std::move(text));
}

Json Statement::row() const {
  sqlite3_stmt* s = stmt_.get();
  Json row = Json::object();
  int n = sqlite3_column_count(s);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(s, i);
    // A repeated column name overwrites the value but keeps its first position in the ordered
    // object, the same as JsonRowWriter.
    row[name ? utf8::repaired(name) : std::to_string(i)] = column_json(s, i);
  }
  return row;
}

Result<Json> Statement::rows() {
  Json out = Json::array();
  while (true) {
    auto more = step();
    // step has already reset the statement on failure.
    if (!more) return fail(more.error());
    if (!*more) break;
    out.push_back(row());
  }
  reset();
  return out;
}

Result<Changes> Statement::run() {
  sqlite3_int64 before = sqlite3_total_changes64(db_);
  while (true) {
    auto more = step();
    if (!more) return fail(more.error());
    if (!*more) break;
  }
  reset();
  // sqlite3_changes64 keeps the count of the last writing statement, so a statement that
  // changed nothing (a select, a schema statement) must not report it.
  Changes c;
  c.rows_affected = sqlite3_total_changes64(db_) != before ? sqlite3_changes64(db_) : 0;
  // SQLite's last insert id belongs to the connection, so a statement that inserts nothing reports
  // the id of the last insert made on it.
  c.last_insert_id = sqlite3_last_insert_rowid(db_);
  return c;
}

void Statement::reset() { sqlite3_reset(stmt_.get()); }

bool Statement::read_only() const { return sqlite3_stmt_readonly(stmt_.get()) != 0; }

// ---- Database

Result<Database> Database::open(const std::filesystem::path& file, OpenMode mode) {
  // Without ReadWriteCreate the file must already exist.
  int flags = SQLITE_OPEN_READWRITE;
  if (mode == OpenMode::ReadWriteCreate) {
    flags |= SQLITE_OPEN_CREATE;
    // SQLite would create the file with the umask's mode; the data is private.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Creating the file here with mode 0600 means SQLite opens an existing file; an existing file
    // keeps its mode, and a failed open is left for sqlite3_open_v2 to report.
    if (fd >= 0) ::close(fd);
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Database db;
  // SQLite usually returns a handle even when opening fails; taking ownership first closes it on
  // every path and lets its message be read.
  db.db_.reset(raw);
  if (rc != SQLITE_OK) return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // Foreign keys are a per-connection setting, so each connection opened here has them on.
  if (auto r = db.set_foreign_keys(true); !r) return fail(r.error());
  return db;
}

std::string Database::error() const { return db_ ? sqlite3_errmsg(db_.get()) : "database is closed"; }

Result<Statement> Database::prepare(std::string_view sql) const {
  if (!db_) return fail("database is closed");
  // The length must fit in SQLite's int argument.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail("string or blob too big");
  // SQLite would stop reading at the NUL and drop the rest without a word.
  if (sql.find('\0') != std::string_view::npos) return fail("The query holds a NUL character");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  // The statement is wrapped before the checks, so a prepared statement is finalized on every
  // failing path.
  Statement stmt(db_.get(), raw);
  if (rc != SQLITE_OK) return fail(error());
  if (!raw) return fail("The query holds no statement");
  // Only the first statement would run; the rest must not be dropped without a word.
  const char* end = sql.data() + sql.size();
  // Each remaining piece is prepared and dropped at once. Whitespace and comments yield no
  // statement, so "SELECT 1; -- note" passes, but "SELECT 1; SELECT 2" fails. The next == tail
  // test ends the loop when no progress is made.
  while (tail && tail < end) {
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    rc = sqlite3_prepare_v2(db_.get(), tail, static_cast<int>(end - tail), &extra, &next);
    sqlite3_finalize(extra);
    if (rc != SQLITE_OK || extra)
      return fail("The query holds more than one statement; send each statement on its own");
    if (next == tail) break;
    tail = next;
  }
  return stmt;
}

Result<Json> Database::select(std::string_view sql, const Json& values) const {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(values); !r) return fail(r.error());
  return stmt->rows();
}

Result<Changes> Database::execute(std::string_view sql, const Json& values) const {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(values); !r) return fail(r.error());
  return stmt->run();
}

Result<void> Database::exec(std::string_view script) const {
  if (!db_) return fail("database is closed");
  char* err = nullptr;
  std::string text(script);
  // sqlite3_exec needs a NUL-terminated text, so the script is copied; unlike prepare, it runs
  // every statement in the script.
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string message = err ? err : error();
  // The message is copied first because err is owned by SQLite and must be freed with
  // sqlite3_free.
  sqlite3_free(err);
  return fail(std::move(message));
}

Result<bool> Database::foreign_keys() const {
  auto rows = select("PRAGMA foreign_keys");
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail("foreign keys are not supported by this SQLite build");
  // The value is the first column of the first row.
  const Json& v = rows->at(0).begin().value();
  return v.is_number_integer() && v.get<std::int64_t>() == 1;
}

Result<void> Database::set_foreign_keys(bool on) const {
  if (auto r = exec(on ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF"); !r) return r;
  auto now = foreign_keys();
  if (!now) return fail(now.error());
  if (*now != on)
    return fail(std::string("foreign key enforcement could not be switched ") + (on ? "on" : "off") +
                (in_transaction() ? " inside an open transaction" : ""));
  return {};
}

Result<void> lock_down(const Database& db) {
  struct Setting {
    int op;
    int value;
    const char* what;
  };
  constexpr Setting settings[] = {
      {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, "FTS3 tokenizer registration"},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, "extension loading"},
      {SQLITE_DBCONFIG_DEFENSIVE, 1, "defensive mode"},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, "the trusted schema"},
  };
  for (const auto& s : settings) {
    int now = -1;
    // With a non-null int pointer, sqlite3_db_config writes the setting's value after the call;
    // both the return code and that value must match.
    if (sqlite3_db_config(db.get(), s.op, s.value, &now) != SQLITE_OK || now != s.value)
      return fail(std::string("cannot switch ") + s.what + (s.value ? " on" : " off") + ": " + db.error());
  }
  return {};
}

// ---- Transaction

Result<Transaction> Transaction::begin(const Database& db) {
  // IMMEDIATE takes the write lock at the start, so a later write in the transaction does not fail
  // on lock contention with other connections.
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return fail(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  // The rollback runs only when a transaction is still open, so one that SQLite already ended is
  // not rolled back again; its result is ignored.
  if (db_ && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (!db_) return fail("transaction already finished");
  if (auto r = db_->exec("COMMIT"); !r) return r;
  // Clearing db_ makes the destructor do nothing, and a second commit fails.
  db_ = nullptr;
  return {};
}

}  // namespace velmora::sqlite
