#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {
// Field order is part of every JSON form we send; ordered_json keeps it.
using Json = nlohmann::ordered_json;

// Appends the text as a compact JSON string literal, the way Json::dump writes one, with invalid
// UTF-8 replaced: for writers that build large texts without a tree.
void append_json_string(std::string& out, std::string_view text);

// A JSON text whose arrays and objects nest at most `max_depth` levels (a scalar is level 0).
// Parsing stops at the first level too deep, and says so in `too_deep`; nothing recurses on the
// input.
Result<Json> parse_json_limited(std::string_view text, int max_depth, bool* too_deep = nullptr);
}  // namespace velmora
