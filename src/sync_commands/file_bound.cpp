#include "sync_commands/file_bound.h"

#include <sqlite3.h>

#include <cstdint>
#include <system_error>

namespace velmora::sync_commands {

namespace {

// Free pages are given back once they are this many bytes and this share of the file: fewer are
// reused by the next writes anyway.
constexpr std::int64_t kFreeBytes = 2ll * 1024 * 1024;
constexpr std::int64_t kFreeShareDivisor = 8;

// The rebuild that switches a file to incremental vacuum rewrites all of it and holds the
// interface's writes back meanwhile (beyond their wait of five seconds they fail): only a file of
// no more data than this is rebuilt, which takes well under a second. A larger one keeps its free
// pages, which later writes fill.
constexpr std::int64_t kMaxRebuildBytes = 64ll * 1024 * 1024;

// How long the step waits for the interface's readers and writers before it leaves the work to a
// later pass: it holds the interface's writes back meanwhile.
constexpr int kWaitMs = 500;

std::int64_t pragma_value(const sqlite::Database& db, const char* sql) {
  auto rows = db.select(sql);
  if (!rows || rows->empty() || !rows->front().is_object() || rows->front().empty()) return -1;
  const Json& v = rows->front().begin().value();
  return v.is_number_integer() ? v.get<std::int64_t>() : -1;
}

std::uintmax_t size_of(const std::filesystem::path& file) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(file, ec);
  return ec ? 0 : n;
}

// The busy wait of the connection shortened while the guard lives.
class ShortWait {
 public:
  explicit ShortWait(const sqlite::Database& db) : db_(db) { sqlite3_busy_timeout(db_.get(), kWaitMs); }
  ~ShortWait() { sqlite3_busy_timeout(db_.get(), sqlite::kBusyTimeoutMs); }
  ShortWait(const ShortWait&) = delete;
  ShortWait& operator=(const ShortWait&) = delete;

 private:
  const sqlite::Database& db_;
};

bool truncate_log(const sqlite::Database& db) {
  return sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

void limit_log(const sqlite::Database& db) {
  (void)db.select("PRAGMA journal_size_limit = " + std::to_string(kLogSizeLimit));
}

void bound_file(const sqlite::Database& db, const std::filesystem::path& file) {
  if (!db || db.in_transaction()) return;
  ShortWait wait(db);
  const std::int64_t free_pages = pragma_value(db, "PRAGMA freelist_count");
  const std::int64_t pages = pragma_value(db, "PRAGMA page_count");
  const std::int64_t page_size = pragma_value(db, "PRAGMA page_size");
  bool moved = false;
  if (free_pages > 0 && pages > 0 && page_size > 0 && free_pages * page_size >= kFreeBytes &&
      free_pages * kFreeShareDivisor >= pages) {
    const std::int64_t mode = pragma_value(db, "PRAGMA auto_vacuum");
    if (mode == 2) {
      // Moves pages from the end of the file into the free ones and cuts the end off.
      moved = static_cast<bool>(db.exec("PRAGMA incremental_vacuum"));
    } else if (mode == 0 && (pages - free_pages) * page_size <= kMaxRebuildBytes) {
      // The mode changes only with a rebuild of the file; from then on the step above suffices.
      moved = db.exec("PRAGMA auto_vacuum = INCREMENTAL") && db.exec("VACUUM");
    }
  }
  // What the log holds goes into the file, and the log back to nothing, when readers let it.
  if (moved || size_of(file.string() + "-wal") > static_cast<std::uintmax_t>(kLogSizeLimit)) (void)truncate_log(db);
}

}  // namespace velmora::sync_commands
