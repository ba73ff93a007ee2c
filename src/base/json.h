#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace velmora {
// Field order is part of every JSON form we send; ordered_json keeps it.
using Json = nlohmann::ordered_json;

// Appends the text as a compact JSON string literal, the way Json::dump writes one, with invalid
// UTF-8 replaced: for writers that build large texts without a tree.
void append_json_string(std::string& out, std::string_view text);
}  // namespace velmora
