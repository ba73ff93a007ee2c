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

}  // namespace velmora::sync_commands
