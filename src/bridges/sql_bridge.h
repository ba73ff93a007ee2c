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
// busy timeout, foreign keys on, and nothing of SQLite that reaches native code or files (see
// lock_down); then the migrations, when the list is not empty.
Result<sqlite::Database> open_migrated(const std::filesystem::path& file, std::span<const migrations::Migration> list);

// What the page's SQL may never do on a connection, whatever the statement: register or look up
// an FTS3 tokenizer (it hands out and takes native pointers), load an extension, write the schema
// or the file's pages directly (defensive mode), or run functions and virtual tables not marked
// harmless from the schema (a trigger or view the page made, run by anyone's statement).
Result<void> lock_down(const sqlite::Database& db);

// The most one select or batch answers, as the JSON text the page receives. A larger answer fails
// with kAnswerTooLarge once it would pass this, before any more of it is written.
inline constexpr std::size_t kMaxAnswerBytes = 256u * 1024 * 1024;
inline constexpr std::string_view kAnswerTooLarge =
    "The answer is larger than 256 MiB of JSON; select fewer rows or smaller values";

}  // namespace velmora::sql
