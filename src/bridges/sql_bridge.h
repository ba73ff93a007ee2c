#pragma once
// The schema bookkeeping behind the "sql" bridge (make_sql_bridge in bridges/core_bridges.h).
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sqlite.h"
#include "migrations/migrations.h"

namespace velmora::sql {

// One row per applied version: version, description, installed_on, success, checksum, execution_time.
inline constexpr std::string_view kMigrationsTable = "_velmora_migrations";

// Lower-case hexadecimal SHA-256 of a migration's text, as recorded.
std::string checksum(std::string_view text);

// Checks every recorded version against the list first (unknown version, failed record or changed
// text: fails and applies nothing), then applies each unrecorded version in version order, each
// in its own transaction together with its record.
Result<void> apply_migrations(const sqlite::Database& db, std::span<const migrations::Migration> list);

// The file name of a "sqlite:NAME" URL, when NAME is a plain file name (no folders, no "..").
Result<std::string> database_file_name(std::string_view url);

// Opens (creating when missing) a database of the data folder the way the bridge does: WAL,
// busy timeout, foreign keys on; then the migrations, when the list is not empty.
Result<sqlite::Database> open_migrated(const std::filesystem::path& file, std::span<const migrations::Migration> list);

}  // namespace velmora::sql
