#include "base/sql_names.h"

#include <algorithm>
#include <array>
#include <regex>

#include "base/settings.h"

namespace velmora::sql_names {

namespace {
constexpr std::array<std::string_view, 4> kSyncTables = {"sync_device", "sync_outbox", "sync_metadata", "sync_cursor"};
// The entity tables of build.settings, then the sync engine's own.
constexpr auto kTables = [] {
  std::array<std::string_view, settings::kEntityTables.size() + kSyncTables.size()> all{};
  std::ranges::copy(settings::kEntityTables, all.begin());
  std::ranges::copy(kSyncTables, all.begin() + settings::kEntityTables.size());
  return all;
}();
static_assert(kTables.size() == 13);
}  // namespace

Result<std::string> validate_table_name(std::string_view name) {
  if (std::find(kTables.begin(), kTables.end(), name) == kTables.end())
    return fail("Invalid table name: " + std::string(name));
  return std::string(name);
}

Result<std::string> validate_column_name(std::string_view name) {
  // ECMAScript's "$" would also match before a final line break; regex_match needs the whole text.
  static const std::regex pattern("[a-zA-Z_][a-zA-Z0-9_]*");
  std::string s(name);
  if (!std::regex_match(s, pattern) || s.size() > 64) return fail("Invalid column name: " + s);
  return s;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace velmora::sql_names
