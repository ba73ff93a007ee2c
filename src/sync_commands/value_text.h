#pragma once
// Payload values as the texts the apply binds.
#include <string>

#include "base/json.h"

namespace velmora::sync_commands {

// The bound text form of one non-null payload value.
std::string value_to_sql_string(const Json& value);

}  // namespace velmora::sync_commands
