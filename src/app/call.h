#pragma once
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace velmora {

// How deep the arguments of one call may nest; the arguments object itself is level 1. The
// interface sends at most four levels. Deeper input is refused while it is parsed, before
// anything walks it: copying or comparing a JSON value recurses once per level.
inline constexpr int kMaxArgsDepth = 16;

struct Call {
  std::string cmd;
  Json args;  // an object; absent or null arguments read as {}
};

// One call as both transports carry it: the JSON text {"cmd": NAME, "args": {...}}.
Result<Call> parse_call(std::string_view text);

// The answer to one call as both transports send it: {"ok": value} or {"err": text}. Bytes that
// are not UTF-8 (a file name, a stored text, a parser's message quoting the input) go out as
// U+FFFD: an answer that cannot be written would otherwise end the process.
std::string answer_text(Result<Json> result);

// A JSON text whose arrays and objects nest at most `max_depth` levels (a scalar is level 0).
// Parsing stops at the first level too deep; nothing recurses on the input.
Result<Json> parse_json_limited(std::string_view text, int max_depth);

}  // namespace velmora
