#include "base/sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace velmora::sqlite {

namespace {

Result<void> bind_one(sqlite3_stmt* stmt, int index, const Json& v) {
  int rc;
  switch (v.type()) {
    case Json::value_t::null:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case Json::value_t::boolean:
      rc = sqlite3_bind_int64(stmt, index, v.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
      rc = sqlite3_bind_int64(stmt, index, v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      rc = u <= static_cast<std::uint64_t>(INT64_MAX) ? sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(u))
                                                      : sqlite3_bind_double(stmt, index, static_cast<double>(u));
      break;
    }
    case Json::value_t::number_float: {
      // A whole number that arrives as a double (12345.0) is still a whole number: bound as a
      // double it would turn into the text '12345.0' in a TEXT column.
      double d = v.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        rc = sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(d));
      else
        rc = sqlite3_bind_double(stmt, index, d);
      break;
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    default:
      return fail("Unsupported value at position " + std::to_string(index) + ": " + v.type_name() +
                  " cannot be bound; pass a string, number, boolean or null");
  }
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(sqlite3_db_handle(stmt)));
  return {};
}

}  // namespace

// ---- Statement

Result<void> Statement::bind(const Json& values) {
  sqlite3_stmt* s = stmt_.get();
  sqlite3_clear_bindings(s);
  if (!values.is_null() && !values.is_array()) return fail(std::string("values must be an array, not ") + values.type_name());
  std::size_t given = values.is_array() ? values.size() : 0;
  auto wanted = static_cast<std::size_t>(sqlite3_bind_parameter_count(s));
  if (given != wanted)
    return fail("The statement takes " + std::to_string(wanted) + " value" + (wanted == 1 ? "" : "s") + " but " +
                std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  for (std::size_t i = 0; i < given; ++i)
    if (auto r = bind_one(s, static_cast<int>(i + 1), values[i]); !r) return r;
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string text = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_.get());
  return fail(std::move(text));
}

Json Statement::row() const {
  sqlite3_stmt* s = stmt_.get();
  Json row = Json::object();
  int n = sqlite3_column_count(s);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(s, i);
    std::string key = name ? utf8::repaired(name) : std::to_string(i);
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER:
        row[key] = static_cast<std::int64_t>(sqlite3_column_int64(s, i));
        break;
      case SQLITE_FLOAT:
        row[key] = sqlite3_column_double(s, i);
        break;
      case SQLITE_TEXT: {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        row[key] = utf8::repaired(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i))));
        break;
      }
      case SQLITE_BLOB: {
        auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
        int len = sqlite3_column_bytes(s, i);
        Json bytes = Json::array();
        for (int k = 0; k < len; ++k) bytes.push_back(p[k]);
        row[key] = std::move(bytes);
        break;
      }
      default:
        row[key] = nullptr;
    }
  }
  return row;
}

Result<Json> Statement::rows() {
  Json out = Json::array();
  while (true) {
    auto more = step();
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
  c.last_insert_id = sqlite3_last_insert_rowid(db_);
  return c;
}

void Statement::reset() { sqlite3_reset(stmt_.get()); }

bool Statement::read_only() const { return sqlite3_stmt_readonly(stmt_.get()) != 0; }

// ---- Database

Result<Database> Database::open(const std::filesystem::path& file, OpenMode mode) {
  int flags = SQLITE_OPEN_READWRITE;
  if (mode == OpenMode::ReadWriteCreate) {
    flags |= SQLITE_OPEN_CREATE;
    // SQLite would create the file with the umask's mode; the data is private.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Database db;
  db.db_.reset(raw);
  if (rc != SQLITE_OK) return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (auto r = db.set_foreign_keys(true); !r) return fail(r.error());
  return db;
}

std::string Database::error() const { return db_ ? sqlite3_errmsg(db_.get()) : "database is closed"; }

Result<Statement> Database::prepare(std::string_view sql) const {
  if (!db_) return fail("database is closed");
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail("string or blob too big");
  // SQLite would stop reading at the NUL and drop the rest without a word.
  if (sql.find('\0') != std::string_view::npos) return fail("The query holds a NUL character");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement stmt(db_.get(), raw);
  if (rc != SQLITE_OK) return fail(error());
  if (!raw) return fail("The query holds no statement");
  // Only the first statement would run; the rest must not be dropped without a word.
  const char* end = sql.data() + sql.size();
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
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string message = err ? err : error();
  sqlite3_free(err);
  return fail(std::move(message));
}

Result<bool> Database::foreign_keys() const {
  auto rows = select("PRAGMA foreign_keys");
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail("foreign keys are not supported by this SQLite build");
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

// ---- Transaction

Result<Transaction> Transaction::begin(const Database& db) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return fail(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (!db_) return fail("transaction already finished");
  if (auto r = db_->exec("COMMIT"); !r) return r;
  db_ = nullptr;
  return {};
}

}  // namespace velmora::sqlite
