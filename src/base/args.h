#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace velmora {

// How deep the arguments of one call may nest; the arguments object itself is level 1. The
// interface sends at most four levels. Deeper input is refused while it is parsed, before
// anything walks it: copying or comparing a JSON value recurses once per level.
inline constexpr int kMaxArgsDepth = 16;

}  // namespace velmora

namespace velmora::args {

// The argument error names the key and the command, so a caller sees which of its fields was wrong.
std::string error(std::string_view command, std::string_view key, std::string_view why);

Result<std::string> text(const Json& args, std::string_view key, std::string_view command);
// Missing or null counts as absent.
Result<std::optional<std::string>> optional_text(const Json& args, std::string_view key, std::string_view command);
Result<const Json*> object(const Json& args, std::string_view key, std::string_view command);

}  // namespace velmora::args
