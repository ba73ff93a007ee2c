#include "app/call.h"

namespace velmora {

namespace {

// The library's own tree builder, stopped at the first array or object that opens too deep.
class DepthLimitedSax {
 public:
  DepthLimitedSax(Json& root, int max_depth) : dom_(root, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& k) { return dom_.key(k); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_ = e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

Result<Json> parse(std::string_view text, int max_depth, bool& too_deep) {
  Json root;
  DepthLimitedSax sax(root, max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  too_deep = sax.too_deep();
  if (too_deep) return fail("nested deeper than " + std::to_string(max_depth) + " levels");
  if (!ok) return fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return root;
}

}  // namespace

std::string answer_text(Result<Json> result) {
  Json answer = result ? Json{{"ok", std::move(*result)}} : Json{{"err", std::move(result.error())}};
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_json_limited(std::string_view text, int max_depth) {
  bool too_deep = false;
  return parse(text, max_depth, too_deep);
}

Result<Call> parse_call(std::string_view text) {
  constexpr std::string_view kForm = R"(a call is {"cmd": NAME, "args": {...}})";
  // The call object is one level above its arguments.
  bool too_deep = false;
  auto doc = parse(text, kMaxArgsDepth + 1, too_deep);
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

}  // namespace velmora
