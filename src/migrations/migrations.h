#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::migrations {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

// Every migration of the schema, in version order.
const std::vector<Migration>& all();

}  // namespace velmora::migrations
