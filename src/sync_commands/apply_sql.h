#pragma once
// The SQLite plumbing of the apply: failures judged by the connection that ran them, statements
// bound and read without JSON values, and the savepoint that makes one change all or nothing.
// Only the apply's own files include it.
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "base/sql_names.h"
#include "base/sqlite.h"
#include "sync_commands/apply_context.h"
#include "sync_commands/db.h"

namespace velmora::sync_commands {

inline std::string q(std::string_view identifier) { return sql_names::quote_identifier(identifier); }

using Failure = std::unexpected<ApplyFailure>;
template <class T>
using Applying = std::expected<T, ApplyFailure>;

// A failed statement, judged by the connection's error code right after the failure.
Failure db_failure(const ApplyContext& ctx, std::string text);
// A change that can never be applied, whatever the database.
Failure refused(std::string text);

// One use of a cached statement that runs several times for every message: bound and read through
// the typed calls of base/sqlite, without building JSON values; reset when the use ends.
struct Raw {
  sqlite3_stmt* s;
  explicit Raw(sqlite::Statement& stmt) : s(stmt.get()) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  ~Raw() { sqlite3_reset(s); }
  Raw& text(int i, std::string_view v) {
    (void)sqlite::bind_text(s, i, v);  // fails only for an index the statement lacks
    return *this;
  }
  Raw& integer(int i, std::int64_t v) {
    (void)sqlite::bind_integer(s, i, v);
    return *this;
  }
  // True for a row, false when done.
  Result<bool> step() {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite3_errmsg(sqlite3_db_handle(s)));
  }
  bool is_integer(int i) const { return std::holds_alternative<std::int64_t>(sqlite::column(s, i)); }
  bool is_text(int i) const { return std::holds_alternative<std::string_view>(sqlite::column(s, i)); }
  std::int64_t integer(int i) const { return std::get<std::int64_t>(sqlite::column(s, i)); }
  std::string text(int i) const { return std::string(std::get<std::string_view>(sqlite::column(s, i))); }
};

// Undoes a half-applied change: the entity row, what comes with it and its stamp go in together
// or not at all.
class Savepoint {
 public:
  static Result<Savepoint> begin(ApplyContext& ctx) {
    if (auto r = step(ctx, "SAVEPOINT sync_apply"); !r) return fail(r.error());
    return Savepoint(&ctx);
  }
  Savepoint(Savepoint&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint() {
    if (!ctx_) return;
    (void)step(*ctx_, "ROLLBACK TO sync_apply");
    (void)step(*ctx_, "RELEASE sync_apply");
    ctx_->forget_lookups();  // what the change wrote is gone again
  }
  Result<void> release() {
    auto r = step(*ctx_, "RELEASE sync_apply");
    if (r) ctx_ = nullptr;
    return r;
  }

 private:
  explicit Savepoint(ApplyContext* ctx) : ctx_(ctx) {}
  static Result<void> step(ApplyContext& ctx, const std::string& sql) {
    auto stmt = ctx.statements().get(sql);
    if (!stmt) return fail(stmt.error());
    if (auto r = run(**stmt, Json::array()); !r) return fail(r.error());
    return {};
  }
  ApplyContext* ctx_;
};

// Runs a cached statement; the failure carries `prefix`.
Applying<sqlite::Changes> exec_cached(ApplyContext& ctx, const std::string& sql, const Json& values,
                                      const std::string& prefix);
Applying<Json> select_cached(ApplyContext& ctx, const std::string& sql, const Json& values,
                             const std::string& prefix);

}  // namespace velmora::sync_commands
