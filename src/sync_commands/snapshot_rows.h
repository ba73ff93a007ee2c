#pragma once
// The row texts of a snapshot: one compact JSON object per row, keys in ascending byte order.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "sync/protocol.h"

namespace velmora::sync_commands {

// Every row of the table. "Failed to query <table>: ..." or "Failed to serialize row: ...".
Result<std::vector<std::string>> export_rows(const sqlite::Database& db, const std::string& table);

// JSON string literal of a text (invalid UTF-8 replaced).
void append_json_string(std::string& out, std::string_view text);

// The compact JSON of a snapshot, byte for byte what the snapshot format writes, built without
// an intermediate JSON tree: the row texts are most of a snapshot and are escaped once, in place.
std::string snapshot_json(const sync::protocol::SnapshotData& snapshot);

}  // namespace velmora::sync_commands
