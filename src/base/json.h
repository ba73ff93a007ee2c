#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora {
// Field order is part of every JSON form we send; ordered_json keeps it.
using Json = nlohmann::ordered_json;

// Appends the text as a compact JSON string literal, the way Json::dump writes one, with invalid
// UTF-8 replaced: for writers that build large texts without a tree.
void append_json_string(std::string& out, std::string_view text);

// Appends the text as a JSON string literal in ASCII, the way Json::dump(-1, ' ', true, replace)
// writes one: every character beyond ASCII as \u escapes, invalid UTF-8 replaced by U+FFFD.
void append_json_ascii_string(std::vector<std::uint8_t>& out, std::string_view text);

// What a reader does with a key that an object repeats: nlohmann's DOM keeps the last one.
enum class RepeatedKeys { LastWins, Refuse };

// A JSON text whose arrays and objects nest at most `max_depth` levels (a scalar is level 0).
// Parsing stops at the first level too deep, and says so in `too_deep`; nothing recurses on the
// input. With RepeatedKeys::Refuse, an object at any depth that repeats a key fails
// ("duplicate key \"k\"").
Result<Json> parse_json_limited(std::string_view text, int max_depth, bool* too_deep = nullptr,
                                RepeatedKeys repeated = RepeatedKeys::LastWins);

// A value already written as JSON text (the SQL bridge writes its rows straight into one): a
// reply carries it as it is, and the transport copies the text into its answer unchanged
// (app/call.h). It is a binary value of its own subtype, which nothing else makes.
Json written_json(std::vector<std::uint8_t> text);
// The text of such a value; nullptr for every other value.
const std::vector<std::uint8_t>* written_json_text(const Json& value);
// The value itself: parsed when it was written as text, else as it is. For the readers of an
// answer inside this process.
Json read_written(Json value);
}  // namespace velmora
