/*
 * Turns one JSON payload value into the text bound for it in SQL.
 */
#include "sync_commands/value_text.h"

#include <charconv>
#include <cstdint>

namespace velmora::sync_commands {

std::string value_to_sql_string(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      // Booleans bind as 1 and 0.
      return value.get<bool>() ? "1" : "0";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    // std::to_chars gives the shortest text that reads back as the same double. If the buffer is
    // too small, the JSON dump is used instead.
    case Json::value_t::number_float: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<double>());
      return ec == std::errc() ? std::string(buf, end) : value.dump();
    }
    case Json::value_t::string:
      return value.get<std::string>();
    // Arrays, objects and anything else bind as their JSON text.
    default:
      return value.dump();
  }
}

}  // namespace velmora::sync_commands
