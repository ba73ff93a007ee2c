#pragma once
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sqlite.h"
#include "migrations/migrations.h"

namespace velmora::migrations {

// One row per applied version: version, description, installed_on, success, checksum, execution_time.
inline constexpr std::string_view kRecordsTable = "_velmora_migrations";

// Lower-case hexadecimal SHA-256 of a migration's text, as recorded.
std::string checksum(std::string_view text);

// Checks every recorded version against the list first (unknown version, failed record or changed
// text: fails and applies nothing), then applies each unrecorded version in version order, each
// in its own transaction together with its record.
Result<void> apply(const sqlite::Database& db, std::span<const Migration> list);

}  // namespace velmora::migrations
