#pragma once
// How the "sql" bridge (make_sql_bridge in bridges/core_bridges.h) names and opens its databases.
#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "bridges/bridge.h"
#include "migrations/migrations.h"
#include "migrations/runner.h"

namespace velmora::sql {

// The file name of a "sqlite:NAME" URL, when NAME is a plain file name (no folders, no "..").
Result<std::string> database_file_name(std::string_view url);

// Opens (creating when missing) a database of the data folder the way the bridge does: WAL,
// busy timeout, foreign keys on, and nothing of SQLite that reaches native code or files
// (sqlite::lock_down); then the migrations, when the list is not empty.
Result<sqlite::Database> open_migrated(const std::filesystem::path& file, std::span<const migrations::Migration> list);

// The most one select or batch answers, as the JSON text the page receives. A larger answer fails
// with kAnswerTooLarge once it would pass this, before any more of it is written.
inline constexpr std::size_t kMaxAnswerBytes = 256u * 1024 * 1024;
inline constexpr std::string_view kAnswerTooLarge =
    "The answer is larger than 256 MiB of JSON; select fewer rows or smaller values";

// How long one statement of the page may run before it is stopped with an error (the connection
// goes on). At 100,000 invoices the heaviest screen, the dashboard over all time, runs all of its
// statements together in 0.6-1.4 s on a loaded machine; 10 s leaves at least seven times that.
inline constexpr std::chrono::seconds kStatementLimit{10};
// How long a write held open (sql.batch with hold) waits for the call that commits it; a page
// that reloads or goes elsewhere has its write rolled back at once. Longer than another
// connection waits for the lock (sqlite::kBusyTimeoutMs), so that a sync pass that meets a slow
// save gives up before the save is given up.
inline constexpr std::chrono::milliseconds kHoldLimit{sqlite::kBusyTimeoutMs + 800};
static_assert(kHoldLimit < std::chrono::seconds(6));

struct Limits {
  std::chrono::milliseconds statement = kStatementLimit;
  std::chrono::milliseconds hold = kHoldLimit;
};

}  // namespace velmora::sql

namespace velmora {
// make_sql_bridge (bridges/core_bridges.h) with other limits: for tests of them.
std::unique_ptr<Bridge> make_sql_bridge(std::vector<migrations::Migration> migrations, std::string preload_url,
                                        sql::Limits limits);
}  // namespace velmora
