#pragma once
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::crypto {

// Names taken from incoming sync data before they are spliced into SQL.
Result<std::string> validate_table_name(std::string_view name);
Result<std::string> validate_column_name(std::string_view name);
// Double-quoted SQL identifier.
std::string quote_identifier(std::string_view name);

}  // namespace velmora::crypto
