/*
 * Parses JSON text through a SAX handler that feeds nlohmann's own tree builder, and writes JSON
 * string literals without building a tree. DepthLimitedSax counts open arrays and objects and, if
 * asked, keeps one key set per open object, returning false to stop the library's parser at the
 * first level too deep or the first repeated key. parse() then turns the handler's flags into one
 * failure text. The string writers copy unescaped runs in bulk and escape the rest. The
 * written-JSON helpers mark ready-made JSON text as a binary value of one subtype, so it can
 * travel inside a Json tree and be told apart later.
 */
#include "base/json.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "base/utf8.h"

namespace velmora {

namespace {

// The library's own tree builder, stopped at the first array or object that opens too deep.
class DepthLimitedSax {
 public:
  // The tree builder is made with exceptions off; a stop by this handler returns false without
  // setting error_, so parse() tells the causes apart by the flags.
  DepthLimitedSax(Json& root, int max_depth, RepeatedKeys repeated)
      : dom_(root, false), max_depth_(max_depth), refuse_repeats_(repeated == RepeatedKeys::Refuse) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& k) {
    // key is only called inside an object, so keys_ holds that object's set whenever repeats are
    // refused; a failed insert means the key came before in the same object.
    if (refuse_repeats_ && !keys_.back().insert(k).second) {
      repeated_ = k;
      return false;
    }
    return dom_.key(k);
  }
  bool start_object(std::size_t n) {
    // enter runs before the key set is pushed, so a refused object leaves keys_ untouched; parsing
    // stops there and end_object is never called for it.
    if (!enter()) return false;
    if (refuse_repeats_) keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool end_object() {
    // depth_ always equals the number of open containers, because every successful start raises it
    // by one.
    --depth_;
    if (refuse_repeats_) keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    // Only the library's own syntax errors land here; returning false ends the parse.
    error_ = e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& repeated() const { return repeated_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    // A top-level scalar never enters, so it is level 0. With max_depth 2, "[[1]]" passes, but the
    // third '[' of "[[[1]]]" makes depth_ 3 and stops the parse.
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
  bool refuse_repeats_;
  std::vector<std::set<std::string>> keys_;  // those of each open object
  std::optional<std::string> repeated_;
  std::string error_;
};

Result<Json> parse(std::string_view text, int max_depth, bool& too_deep, RepeatedKeys repeated) {
  Json root;
  DepthLimitedSax sax(root, max_depth, repeated);
  bool ok = false;
  try {
    // Both iterators are taken from the view, so the text needs no terminating NUL and may hold
    // any bytes.
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  // The order matters: a depth or duplicate stop also leaves ok false with an empty error_, so
  // those flags are tested before the generic message.
  too_deep = sax.too_deep();
  if (too_deep) return fail("nested deeper than " + std::to_string(max_depth) + " levels");
  // The key is passed through utf8::repaired before it goes into the message, since it may hold
  // invalid UTF-8.
  if (sax.repeated()) return fail("duplicate key \"" + utf8::repaired(*sax.repeated()) + "\"");
  if (!ok) return fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return root;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  std::string repaired;
  // A copy is made only when an invalid sequence is found; otherwise the caller's bytes are read
  // in place.
  if (utf8::first_invalid(text)) {
    repaired = utf8::repaired(text);
    text = repaired;
  }
  out += '"';
  // Bytes that need no escape, including every byte from 0x80 on and DEL, are copied in runs. For
  // "a\nb", "a" is copied at i = 1, then "\n" is written, run becomes 2, and "b" goes in after the
  // loop.
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      }
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

void append_json_ascii_string(std::vector<std::uint8_t>& out, std::string_view text) {
  std::string repaired;
  bool checked = false;  // whether the text from the first non-ASCII byte on is known well-formed
  static constexpr char kHex[] = "0123456789abcdef";
  // What goes in as it is: printable ASCII but the quote and the backslash (DEL is escaped, as
  // the JSON library escapes it).
  static constexpr auto kPlain = [] {
    // The table is built at compile time: true only for 0x20 to 0x7E without the quote and the
    // backslash.
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();
  auto escape = [&](std::uint32_t unit) {
    const std::uint8_t e[6] = {'\\', 'u', static_cast<std::uint8_t>(kHex[(unit >> 12) & 0xF]),
                               static_cast<std::uint8_t>(kHex[(unit >> 8) & 0xF]),
                               static_cast<std::uint8_t>(kHex[(unit >> 4) & 0xF]), static_cast<std::uint8_t>(kHex[unit & 0xF])};
    out.insert(out.end(), e, e + 6);
  };
  out.push_back('"');
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // A run of plain ASCII goes in at once.
    const auto* run = p;
    while (p < end && kPlain[*p]) ++p;
    if (p != run) {
      const std::size_t at = out.size(), n = static_cast<std::size_t>(p - run);
      out.resize(at + n);
      std::memcpy(out.data() + at, run, n);
    }
    if (p == end) break;
    std::uint8_t c = *p;
    // The check runs at most once. When the rest is invalid, p and end switch to the repaired
    // copy, and the loop starts again on its first byte. `repaired` must outlive the loop because
    // p then points into it.
    if (c >= 0x80 && !checked) {
      // ASCII alone is always well-formed: only from here on can a sequence need repair.
      checked = true;
      const std::string_view rest(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
      if (utf8::first_invalid(rest)) {
        repaired = utf8::repaired(rest);
        p = reinterpret_cast<const std::uint8_t*>(repaired.data());
        end = p + repaired.size();
        continue;
      }
    }
    if (c < 0x80) {
      ++p;
      switch (c) {
        case '"': out.push_back('\\'); out.push_back('"'); break;
        case '\\': out.push_back('\\'); out.push_back('\\'); break;
        case '\b': out.push_back('\\'); out.push_back('b'); break;
        case '\f': out.push_back('\\'); out.push_back('f'); break;
        case '\n': out.push_back('\\'); out.push_back('n'); break;
        case '\r': out.push_back('\\'); out.push_back('r'); break;
        case '\t': out.push_back('\\'); out.push_back('t'); break;
        default: escape(c);
      }
      continue;
    }
    // Well-formed here: the text was repaired above.
    std::uint32_t cp;
    int more;
    // The lead byte gives the length and its payload bits. For "é" (C3 A9), cp starts as 0x03 with
    // one byte more, and becomes (0x03 << 6) | 0x29 = 0xE9.
    if (c >= 0xF0) cp = c & 0x07, more = 3;
    else if (c >= 0xE0) cp = c & 0x0F, more = 2;
    else cp = c & 0x1F, more = 1;
    ++p;
    // The p < end test stops the decode at the end of the text, whatever the lead byte promised.
    for (int i = 0; i < more && p < end; ++i, ++p) cp = (cp << 6) | (*p & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      escape(0xD800 + (cp >> 10));
      escape(0xDC00 + (cp & 0x3FF));
    } else {
      escape(cp);
    }
  }
  out.push_back('"');
}

Result<Json> parse_json_limited(std::string_view text, int max_depth, bool* too_deep, RepeatedKeys repeated) {
  // A local flag gives parse somewhere to write even when the caller passes no pointer.
  bool deep = false;
  auto r = parse(text, max_depth, deep, repeated);
  if (too_deep) *too_deep = deep;
  return r;
}

namespace {
constexpr std::uint8_t kWrittenJson = 0x4A;  // 'J'
}  // namespace

// The bytes are moved into the binary value, not checked; the subtype is what written_json_text
// later looks for.
Json written_json(std::vector<std::uint8_t> text) { return Json::binary(std::move(text), kWrittenJson); }

const std::vector<std::uint8_t>* written_json_text(const Json& value) {
  if (!value.is_binary()) return nullptr;
  const auto& b = value.get_binary();
  // A binary value with no subtype or another subtype is ordinary data, not written text.
  if (!b.has_subtype() || b.subtype() != kWrittenJson) return nullptr;
  return &b;
}

Json read_written(Json value) {
  // Json::parse throws if the stored bytes are not valid JSON; any other value is returned
  // unchanged.
  if (const auto* text = written_json_text(value)) return Json::parse(text->begin(), text->end());
  return value;
}

}  // namespace velmora
