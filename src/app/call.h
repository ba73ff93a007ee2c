#pragma once
#include <string>
#include <string_view>

#include "base/args.h"
#include "base/json.h"
#include "base/result.h"

namespace velmora {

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

}  // namespace velmora
