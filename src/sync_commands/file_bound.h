#pragma once
// The database file and its write-ahead log after much was written and removed again (a flood of
// changes another device sent that waited here and went): given back to the file system, so that
// they stay near what the data and the engine's kept changes take.
#include <cstdint>
#include <filesystem>

#include "base/sqlite.h"

namespace velmora::sync_commands {

// The log this connection leaves after a checkpoint, in bytes.
inline constexpr std::int64_t kLogSizeLimit = 4ll * 1024 * 1024;

// Sets the log's size limit on a connection of the engine.
void limit_log(const sqlite::Database& db);

// Checkpoints and truncates a log over the limit, and gives free pages back once they are many
// (a file made before that could is switched to incremental vacuum, once, by a VACUUM). Waits
// briefly for the interface's readers and leaves what it cannot do now to a later pass.
void bound_file(const sqlite::Database& db, const std::filesystem::path& file);

}  // namespace velmora::sync_commands
