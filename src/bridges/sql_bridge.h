#pragma once
// How the "sql" bridge (make_sql_bridge in bridges/core_bridges.h) names and opens its databases.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sqlite.h"
#include "migrations/migrations.h"
#include "migrations/runner.h"

namespace velmora::sql {

// The file name of a "sqlite:NAME" URL, when NAME is a plain file name (no folders, no "..").
Result<std::string> database_file_name(std::string_view url);

// Opens (creating when missing) a database of the data folder the way the bridge does: WAL,
// busy timeout, foreign keys on; then the migrations, when the list is not empty.
Result<sqlite::Database> open_migrated(const std::filesystem::path& file, std::span<const migrations::Migration> list);

}  // namespace velmora::sql
