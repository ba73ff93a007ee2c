#include "app/call.h"

#include <string.h>

#include "base/wiped_memory.h"

namespace velmora {

std::string answer_text(Result<Json> result) {
  if (result) {
    if (const auto* text = written_json_text(*result)) {
      constexpr std::string_view head = R"({"ok":)";
      std::string out;
      out.reserve(head.size() + text->size() + 1);
      out += head;
      out.append(reinterpret_cast<const char*>(text->data()), text->size());
      out += '}';
      return out;
    }
  }
  Json answer = result ? Json{{"ok", std::move(*result)}} : Json{{"err", std::move(result.error())}};
  // ASCII, other characters escaped: the page's engine holds a text with a single character
  // beyond Latin-1 at two bytes per character, and answers run to megabytes.
  return answer.dump(-1, ' ', true, Json::error_handler_t::replace);
}

Result<Call> parse_call(std::string_view text) {
  constexpr std::string_view kForm = R"(a call is {"cmd": NAME, "args": {...}})";
  // The call object is one level above its arguments.
  bool too_deep = false;
  auto doc = parse_json_limited(text, kMaxArgsDepth + 1, &too_deep, RepeatedKeys::Refuse);
  if (!doc) {
    if (too_deep)
      return fail("malformed call: the arguments are nested deeper than " + std::to_string(kMaxArgsDepth) +
                  " levels");
    return fail("malformed call: " + doc.error());
  }
  if (!doc->is_object()) return fail("malformed call: " + std::string(kForm));
  auto cmd = doc->find("cmd");
  if (cmd == doc->end() || !cmd->is_string()) return fail("malformed call: " + std::string(kForm));
  Call call{cmd->get<std::string>(), Json::object()};
  if (auto args = doc->find("args"); args != doc->end() && !args->is_null()) call.args = std::move(*args);
  return call;
}

Result<Call> take_call(std::span<char> text) {
  auto call = parse_call(std::string_view(text.data(), text.size()));
  ::explicit_bzero(text.data(), text.size());
  // The parser's frames held parts of the text too (a short string lives inside its object).
  memory::wipe_stack();
  return call;
}

}  // namespace velmora
