#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::migrations {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
  // Applied with foreign-key enforcement switched off around its transaction: a table rebuild
  // whose DROP must neither cascade into the rows that refer to the table nor fail on them.
  bool without_foreign_keys = false;
};

// Every migration of the schema, in version order.
const std::vector<Migration>& all();

}  // namespace velmora::migrations
