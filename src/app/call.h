#pragma once
#include <span>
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

// One call as both transports carry it: the JSON text {"cmd": NAME, "args": {...}}. A key that
// an object of it repeats is refused, as every reader of outside JSON here refuses it.
Result<Call> parse_call(std::string_view text);

// The same, from the transport's own buffer, which is wiped once it is read: a call may carry a
// password, a key or a plaintext. The copies the parser made go with it (base/wiped_memory.h).
Result<Call> take_call(std::span<char> text);

// The answer to one call as both transports send it: {"ok": value} or {"err": text}. Bytes that
// are not UTF-8 (a file name, a stored text, a parser's message quoting the input) go out as
// U+FFFD: an answer that cannot be written would otherwise end the process. A value written as
// JSON text already (base/json.h) goes in as it is.
std::string answer_text(Result<Json> result);

}  // namespace velmora
