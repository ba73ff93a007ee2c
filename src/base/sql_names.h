#pragma once
// Table and column names that come from outside (sync data) checked before they are spliced into
// SQL text, and the quoting of an identifier.
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::sql_names {

// One of the schema's thirteen tables, byte for byte; "Invalid table name: ..." otherwise.
Result<std::string> validate_table_name(std::string_view name);
// A plain identifier of at most 64 bytes; "Invalid column name: ..." otherwise.
Result<std::string> validate_column_name(std::string_view name);
// Double-quoted SQL identifier.
std::string quote_identifier(std::string_view name);

}  // namespace velmora::sql_names
