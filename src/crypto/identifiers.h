#pragma once
// The SQL name checks live in base/sql_names; these names stay for the callers that still reach
// them through crypto.
#include "base/sql_names.h"

namespace velmora::crypto {

using sql_names::quote_identifier;
using sql_names::validate_column_name;
using sql_names::validate_table_name;

}  // namespace velmora::crypto
