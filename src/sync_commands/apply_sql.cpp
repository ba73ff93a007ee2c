/*
 * Turns SQLite errors into ApplyFailure values and runs cached statements for the apply.
 * db_failure reads the connection's latest error code to mark a failure as passing, meaning the
 * database rather than the change failed. refused marks failures that never pass. exec_cached and
 * select_cached fetch a statement from the context's cache, run it and put the caller's prefix
 * before any error text.
 */
#include "sync_commands/apply_sql.h"

namespace velmora::sync_commands {

namespace {

// Failures of the database itself, as opposed to what a change asks of it.
bool passing_code(int code) {
  // Masking with 0xff reduces an extended code to its primary one, so for example
  // SQLITE_IOERR_READ counts as SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
    case SQLITE_READONLY:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_NOLFS:
      return true;
    default:
      return false;
  }
}

}  // namespace

Failure db_failure(const ApplyContext& ctx, std::string text) {
  return Failure(ApplyFailure{std::move(text), passing_code(sqlite3_errcode(ctx.db().get()))});
}
Failure refused(std::string text) { return Failure(ApplyFailure{std::move(text), false}); }

Applying<sqlite::Changes> exec_cached(ApplyContext& ctx, const std::string& sql, const Json& values,
                                      const std::string& prefix) {
  auto stmt = ctx.statements().get(sql);
  if (!stmt) return db_failure(ctx, prefix + stmt.error());
  auto r = run(**stmt, values);
  if (!r) return db_failure(ctx, prefix + r.error());
  return *r;
}
Applying<Json> select_cached(ApplyContext& ctx, const std::string& sql, const Json& values,
                             const std::string& prefix) {
  auto stmt = ctx.statements().get(sql);
  if (!stmt) return db_failure(ctx, prefix + stmt.error());
  auto r = query(**stmt, values);
  if (!r) return db_failure(ctx, prefix + r.error());
  return std::move(*r);
}

}  // namespace velmora::sync_commands
