// Our own reader rather than a handler of nlohmann's SAX interface, which reports repeated keys
// and number kinds too: a 1 KB sync message takes 1.2 us here and 6.5 us through SAX, and with
// SAX a pull (fetch, read, acknowledge) ran at 0.67-0.72 of a bare libnats pull instead of 0.93.
#include "sync/strict_json.h"

#include <array>
#include <charconv>
#include <limits>

#include "base/utf8.h"

namespace velmora::sync::strict_json {

namespace {

// Wraps a key or dotted place in backticks for error messages, e.g. a.b becomes `a.b`.
std::string backticked(std::string_view name) { return "`" + std::string(name) + "`"; }

// A strict RFC 8259 parser into Value. It keeps every container on an explicit stack (no
// recursion) and copies runs of plain characters at once.
class Parser {
 public:
  explicit Parser(std::string_view input) : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()) {}

  // Parses without recursion. Each turn of the outer loop starts a value at p_: an opened
  // container is pushed as a Frame, and the loop moves on to its first element. A finished scalar
  // or closed container goes to the inner loop, which attaches it to the top frame and reads the
  // separator or closing bracket. For "[1,{}]" this pushes the array, attaches 1, meets ',',
  // pushes and at once pops the empty object, attaches it, then pops the array at ']' and returns
  // it.
  Result<Value> run() {
    skip_ws();
    if (p_ == end_) return error("unexpected end of input; expected a JSON value");
    // The open containers, innermost last; its size is the current nesting depth.
    std::vector<Frame> stack;
    Value done;
    for (;;) {
      // a value starts at p_
      Value v;
      bool complete = true;
      switch (*p_) {
        case '{':
          // The check runs before pushing, so at most kMaxDepth containers are open at once. With
          // 8, eight nested arrays parse, and the ninth '[' is refused before any memory is spent
          // on it.
          if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) return error(too_deep());
          ++p_;
          skip_ws();
          stack.emplace_back();
          stack.back().value.kind = Value::Kind::Object;
          stack.back().value.members.reserve(kMembersAtOnce);
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            v = pop(stack);
          } else {
            // The first key is read here and kept in the frame until its value completes. complete
            // stays false, so the next turn parses that value.
            if (!member_key(stack.back().key)) return failure();
            complete = false;
          }
          break;
        case '[':
          if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) return error(too_deep());
          ++p_;
          skip_ws();
          stack.emplace_back();
          stack.back().value.kind = Value::Kind::Array;
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            v = pop(stack);
          } else {
            // Unlike an object, nothing is read ahead here. The next turn parses the first
            // element, so a stray ',' there falls to the unexpected-character error.
            if (p_ == end_) return error("unexpected end of input; expected a JSON value");
            complete = false;
          }
          break;
        case '"':
          v.kind = Value::Kind::String;
          if (!string(v.text)) return failure();
          break;
        case 't':
          if (!literal("true")) return failure();
          v.kind = Value::Kind::Boolean;
          v.boolean = true;
          break;
        case 'f':
          if (!literal("false")) return failure();
          v.kind = Value::Kind::Boolean;
          break;
        case 'n':
          if (!literal("null")) return failure();
          break;
        default:
          if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
            if (!number(v)) return failure();
          } else {
            return error("unexpected character; expected a JSON value");
          }
      }
      // An opened, non-empty container has no value yet, so the loop restarts at its first element
      // instead of attaching anything.
      if (!complete) continue;
      // a value is complete: hand it to its container, closing containers as far as they end
      for (;;) {
        // The outermost value is done and only white space may follow it, so input such as "1 2"
        // fails here.
        if (stack.empty()) {
          done = std::move(v);
          skip_ws();
          if (p_ != end_) return error("unexpected content after the JSON value");
          return done;
        }
        Frame& top = stack.back();
        if (top.value.kind == Value::Kind::Array) {
          top.value.items.push_back(std::move(v));
        } else {
          // The key read at '{' or at the last ',' pairs with this value. Repeated keys are
          // appended, not merged, and clear gives the moved-from key a known empty state.
          top.value.members.emplace_back(std::move(top.key), std::move(v));
          top.key.clear();
        }
        skip_ws();
        if (p_ == end_) return error("unexpected end of input; expected ',' or the end of the container");
        char close = top.value.kind == Value::Kind::Array ? ']' : '}';
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          // Object members need their next key read here, so the next turn starts at the value. A
          // trailing comma as in {"a":1,} fails in member_key, because '}' is not a quote.
          if (top.value.kind == Value::Kind::Object && !member_key(top.key)) return failure();
          if (p_ == end_) return error("unexpected end of input; expected a JSON value");
          break;  // the next value
        }
        if (*p_ != close) {
          return error(close == ']' ? "expected ',' or ']'" : "expected ',' or '}'");
        }
        // Closing pops the frame, and the finished container goes round this loop again to be
        // attached to its parent, so "]]]" closes three levels in one pass.
        ++p_;
        v = pop(stack);
      }
    }
  }

 private:
  // A record's members come in one allocation, not in five growing ones.
  static constexpr std::size_t kMembersAtOnce = 12;

  // One open container and, for an object, the key waiting for its value.
  struct Frame {
    Value value;
    std::string key;
  };

  // Moves the finished container out before pop_back destroys the frame, so its content survives.
  static Value pop(std::vector<Frame>& stack) {
    Value v = std::move(stack.back().value);
    stack.pop_back();
    return v;
  }

  static std::string too_deep() { return "nested deeper than " + std::to_string(kMaxDepth) + " levels"; }

  // Reports the message stored by the last set_error; callers use it after a helper has already
  // returned false.
  Result<Value> failure() { return fail(error_); }

  Result<Value> error(std::string_view what) {
    set_error(what);
    return failure();
  }

  // Turns p_ into a 1-based line and column by scanning from the start of the input. Columns count
  // bytes, so a multi-byte character advances the column by its length. It returns false so that
  // helpers can end with return set_error(...).
  bool set_error(std::string_view what) {
    std::size_t line = 1, column = 1;
    for (const char* q = begin_; q < p_ && q < end_; ++q) {
      if (*q == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error_ = "syntax error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
             std::string(what);
    return false;
  }

  // Skips only the four JSON white space bytes; anything else, a byte order mark included, stops
  // here.
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A key, white space, ':' and white space; p_ is then at the member's value.
  bool member_key(std::string& key) {
    // On success p_ is left at the first byte of the value, so the caller's switch can read it
    // without another end check.
    if (p_ == end_) return set_error("unexpected end of input; expected a string as object key");
    if (*p_ != '"') return set_error("expected a string as object key");
    if (!string(key)) return false;
    skip_ws();
    if (p_ == end_ || *p_ != ':') return set_error("expected ':' after an object key");
    ++p_;
    skip_ws();
    if (p_ == end_) return set_error("unexpected end of input; expected a JSON value");
    return true;
  }

  // Matches the whole word only, so "tru" fails. "truex" passes here and is refused later by the
  // separator or trailing-content check.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return set_error("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return set_error("invalid string: '\\u' must be followed by 4 hex digits");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(p_[i]);
      if (d < 0) return set_error("invalid string: '\\u' must be followed by 4 hex digits");
      // Builds the code unit most significant digit first, e.g. "00e9" gives 0xE9. p_ advances
      // only after all four digits check.
      out = out << 4 | static_cast<std::uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  // The bytes a string copies as they are: not a quote, backslash, control or non-ASCII byte.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();

  // p_ is at the opening quote.
  bool string(std::string& out) {
    // Clearing means a reused key buffer never keeps old text. The loop alternates between copying
    // a plain run at once and handling the one byte that ended it.
    ++p_;
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_);
      if (p_ == end_) return set_error("unexpected end of input; missing closing quote");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // Raw bytes below 0x20, tab and newline included, are refused; a string may carry them only
      // as escapes.
      if (c < 0x20) return set_error("invalid string: control character must be escaped");
      if (c >= 0x80) {
        // Non-ASCII input is copied one whole sequence at a time; a length of 0 means the bytes at
        // p_ do not start a well-formed UTF-8 sequence.
        std::size_t n = utf8::sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        if (n == 0) return set_error("invalid string: ill-formed UTF-8 byte");
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // an escape
      if (++p_ == end_) return set_error("unexpected end of input; incomplete escape");
      // The byte after the backslash picks the escape, and p_ now points past it.
      char e = *p_++;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate is only accepted as the second half of a pair, read below.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error("invalid string: lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
              return set_error("invalid string: surrogate must be followed by a low surrogate");
            }
            p_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return set_error("invalid string: surrogate must be followed by a low surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::append(out, cp);
          break;
        }
        default:
          // Steps back so the reported column points at the offending character after the
          // backslash.
          --p_;
          return set_error("invalid string: forbidden character after backslash");
      }
    }
  }

  // Consumes a run of ASCII digits and tells whether there was at least one.
  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }

  // Checks the number grammar first, then picks a kind. A token without '.' or an exponent becomes
  // Unsigned, or Signed when it starts with '-', if it fits 64 bits. Anything else becomes Float,
  // which also keeps the token as written.
  bool number(Value& v) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return set_error("invalid number; expected a digit");
    // A leading zero stands alone. In "01" only the 0 is taken, and the 1 then fails at the
    // separator or trailing-content check.
    if (*p_ == '0') {
      ++p_;
    } else {
      digits();
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      integral = false;
      if (!digits()) return set_error("invalid number; expected a digit after '.'");
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integral = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return set_error("invalid number; expected a digit in the exponent");
    }
    std::string_view token(start, static_cast<std::size_t>(p_ - start));
    if (integral) {
      std::string_view magnitude = negative ? token.substr(1) : token;
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), n);
      if (ec == std::errc() && end == magnitude.data() + magnitude.size()) {
        if (!negative) {
          v.kind = Value::Kind::Unsigned;
          v.unsigned_value = n;
          return true;
        }
        // The negative range reaches one past INT64_MAX. "-9223372036854775808" gives n = 2^63,
        // and 0 - n keeps the same bit pattern as INT64_MIN. "-0" also lands here as a Signed
        // zero.
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          v.kind = Value::Kind::Signed;
          v.signed_value = n == 0 ? 0 : static_cast<std::int64_t>(0 - n);
          return true;
        }
      }
      // too wide for a 64-bit integer: read as a floating-point number, as other readers do
    }
    double d = 0;
    // Reached for fractions, exponents and integers too wide for 64 bits; e.g.
    // 18446744073709551616 is read as a Float.
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports overflow and underflow alike; an underflow reads as zero
      auto exponent = token.find_first_of("eE");
      // The exponent's sign tells the two apart: 1e-400 becomes 0.0, -1e-400 becomes -0.0, and
      // 1e400 overflows. Without an exponent, only a token starting with 0 counts as underflow.
      bool underflow = exponent != std::string_view::npos
                           ? exponent + 1 < token.size() && token[exponent + 1] == '-'
                           : token.substr(negative ? 1 : 0).starts_with("0");
      if (!underflow) return set_error("number overflow");
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != token.data() + token.size()) {
      return set_error("invalid number");
    }
    v.kind = Value::Kind::Float;
    v.float_value = d;
    // The written token survives next to the double, e.g. 1.50 keeps the text "1.50" while
    // float_value is 1.5.
    v.text = std::string(token);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
};

}  // namespace

// Refuses a leading byte order mark with its own message before parsing; the parser itself would
// only report an unexpected character there.
Result<Value> parse(std::string_view input) {
  if (input.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte order mark at the start of the input");
  return Parser(input).run();
}

// Converts recursively, spending one level of max_depth per container. At zero, a container keeps
// its Array or Object kind but gets no children, so the recursion stays bounded.
Value from_json(const Json& json, int max_depth) {
  Value v;
  switch (json.type()) {
    case Json::value_t::null:
    // A discarded value maps to Null, like a JSON null.
    case Json::value_t::discarded:
      break;
    case Json::value_t::boolean:
      v.kind = Value::Kind::Boolean;
      v.boolean = json.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      v.kind = Value::Kind::Unsigned;
      v.unsigned_value = json.get<std::uint64_t>();
      break;
    case Json::value_t::number_integer:
      v.kind = Value::Kind::Signed;
      v.signed_value = json.get<std::int64_t>();
      break;
    case Json::value_t::number_float:
      v.kind = Value::Kind::Float;
      v.float_value = json.get<double>();
      // The DOM does not keep the input's spelling, so the float's text is the library's own
      // rendering from dump().
      v.text = json.dump();
      break;
    case Json::value_t::string:
      v.kind = Value::Kind::String;
      v.text = json.get<std::string>();
      break;
    // Binary data has no JSON form here, so it becomes an empty array.
    case Json::value_t::binary:
      v.kind = Value::Kind::Array;
      break;
    case Json::value_t::array:
      v.kind = Value::Kind::Array;
      if (max_depth > 0) {
        for (const auto& item : json) v.items.push_back(from_json(item, max_depth - 1));
      }
      break;
    case Json::value_t::object:
      v.kind = Value::Kind::Object;
      if (max_depth > 0) {
        // The DOM already holds one value per key, so trees built here give Record::find no
        // repeated keys to refuse.
        for (const auto& [key, item] : json.items()) v.members.emplace_back(key, from_json(item, max_depth - 1));
      }
      break;
  }
  return v;
}

// Names a value's kind for messages; numbers include their value, so a wrong type can be found in
// the input.
std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Boolean:
      return value.boolean ? "the boolean true" : "the boolean false";
    case Value::Kind::Unsigned:
      return "the integer " + std::to_string(value.unsigned_value);
    case Value::Kind::Signed:
      // parse stores "-0" as a Signed zero, which to_string would print as plain 0; the special
      // case keeps the minus sign.
      return "the negative integer " + (value.signed_value == 0 ? std::string("-0") : std::to_string(value.signed_value));
    case Value::Kind::Float:
      return "the number " + value.text + " with a fraction or exponent";
    case Value::Kind::String:
      return "a string";
    case Value::Kind::Array:
      return "an array";
    case Value::Kind::Object:
      return "an object";
  }
  return "an unknown value";
}

// A non-object is refused with a message naming the expected record and, when where is set, its
// place. what is used only in that message, e.g. "an HLC" gives "expected an HLC object".
Result<Record> Record::of(const Value& value, std::string what, std::string where) {
  if (value.kind != Value::Kind::Object) {
    std::string place = where.empty() ? "" : " for " + backticked(where);
    return fail("invalid type" + place + ": expected " + what + " object, found " + describe(value));
  }
  // The Record keeps a pointer into value, so the tree must outlive every Record made from it,
  // nested ones included.
  return Record(&value, std::move(where));
}

std::string Record::where_suffix() const { return where_.empty() ? "" : " in " + backticked(where_); }

// Builds dotted places for nested records: under where "data", key "rows" gives "data.rows". At
// the top level the key stands alone.
std::string Record::path(std::string_view key) const {
  return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
}

std::string Record::type_error(std::string_view key, std::string_view expected, const Value& found) const {
  return "invalid type for " + backticked(key) + where_suffix() + ": expected " + std::string(expected) + ", found " +
         describe(found);
}

// Scans every member instead of stopping at the first match, so a repeated key fails even when it
// is asked for once. Keys no caller asks for are never checked.
Result<const Value*> Record::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [name, v] : value_->members) {
    if (name != key) continue;
    if (found) return fail("duplicate field " + backticked(key) + where_suffix());
    found = &v;
  }
  return found;
}

// Absence is an error here, but a null member is returned as found; the typed getters then reject
// it by kind.
Result<const Value*> Record::required(std::string_view key) const {
  auto v = find(key);
  if (!v) return v;
  if (!*v) return fail("missing field " + backticked(key) + where_suffix());
  return v;
}

Result<std::string> Record::text(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(v.error());
  if ((*v)->kind != Value::Kind::String) return fail(type_error(key, "a string", **v));
  return (*v)->text;
}

Result<std::optional<std::string>> Record::optional_text(std::string_view key) const {
  auto v = find(key);
  if (!v) return fail(v.error());
  // Only absence and null give an empty optional; any other non-string kind is a type error.
  if (!*v || (*v)->kind == Value::Kind::Null) return std::optional<std::string>();
  if ((*v)->kind != Value::Kind::String) return fail(type_error(key, "a string or null", **v));
  return std::optional<std::string>((*v)->text);
}

Result<std::uint64_t> Record::u64(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(v.error());
  if ((*v)->kind != Value::Kind::Unsigned) return fail(type_error(key, "an unsigned 64-bit integer", **v));
  return (*v)->unsigned_value;
}

Result<std::uint32_t> Record::u32(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(v.error());
  // Values above 4294967295 get the same type message as a wrong kind, and a Signed value such as
  // -0 never qualifies.
  if ((*v)->kind != Value::Kind::Unsigned || (*v)->unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(type_error(key, "an unsigned 32-bit integer", **v));
  }
  return static_cast<std::uint32_t>((*v)->unsigned_value);
}

Result<bool> Record::boolean(std::string_view key) const {
  auto v = required(key);
  if (!v) return fail(v.error());
  if ((*v)->kind != Value::Kind::Boolean) return fail(type_error(key, "a boolean", **v));
  return (*v)->boolean;
}

}  // namespace velmora::sync::strict_json
