#pragma once
// The row texts of a snapshot: one compact JSON object per row, keys in ascending byte order.
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"
#include "app/sqlite.h"

namespace velmora::sync_commands {

// Every row of the table. "Failed to query <table>: ..." or "Failed to serialize row: ...".
Result<std::vector<std::string>> export_rows(const sqlite::Database& db, const std::string& table);

// JSON string literal of a text (invalid UTF-8 replaced).
void append_json_string(std::string& out, std::string_view text);

}  // namespace velmora::sync_commands
