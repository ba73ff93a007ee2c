#include "sync/strict_json.h"

#include <limits>

namespace velmora::sync::strict_json {

Value::~Value() {
  if (items.empty() && members.empty()) return;
  std::vector<Value> pending;
  auto take_children = [&pending](Value& v) {
    for (auto& item : v.items) pending.push_back(std::move(item));
    for (auto& member : v.members) pending.push_back(std::move(member.second));
    v.items.clear();
    v.members.clear();
  };
  take_children(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take_children(v);
  }
}

namespace {

// Builds the tree from nlohmann's SAX events; its parser keeps its own state on the heap, and so
// does this builder, so nesting depth is bounded by memory, not by the stack.
class Builder {
 public:
  using Basic = nlohmann::json;

  bool null() { return add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Boolean;
    v.boolean = b;
    return add(std::move(v));
  }
  bool number_integer(Basic::number_integer_t n) {
    Value v;
    v.kind = Value::Kind::Signed;
    v.signed_value = n;
    return add(std::move(v));
  }
  bool number_unsigned(Basic::number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_value = n;
    return add(std::move(v));
  }
  bool number_float(Basic::number_float_t d, const Basic::string_t& raw) {
    Value v;
    v.kind = Value::Kind::Float;
    v.float_value = d;
    v.text = raw;
    return add(std::move(v));
  }
  bool string(Basic::string_t& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return add(std::move(v));
  }
  bool binary(Basic::binary_t&) { return false; }  // never produced by the JSON lexer
  bool start_object(std::size_t) {
    stack_.emplace_back();
    stack_.back().value.kind = Value::Kind::Object;
    return true;
  }
  bool key(Basic::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    stack_.emplace_back();
    stack_.back().value.kind = Value::Kind::Array;
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    error_ = std::move(what);
    return false;
  }

  Value take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Value value;
    std::string key;
  };

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.kind == Value::Kind::Array) {
      top.value.items.push_back(std::move(v));
    } else {
      top.value.members.emplace_back(std::move(top.key), std::move(v));
      top.key.clear();
    }
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(v));
  }

  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
};

std::string backticked(std::string_view name) { return "`" + std::string(name) + "`"; }

}  // namespace

Result<Value> parse(std::string_view input) {
  // nlohmann skips a byte order mark silently; a record is plain JSON text and has none.
  if (input.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte order mark at the start of the input");
  Builder builder;
  bool ok = nlohmann::json::sax_parse(input.begin(), input.end(), &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take_root();
}

Value from_json(const Json& json, int max_depth) {
  Value v;
  switch (json.type()) {
    case Json::value_t::null:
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
      v.text = json.dump();
      break;
    case Json::value_t::string:
      v.kind = Value::Kind::String;
      v.text = json.get<std::string>();
      break;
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
        for (const auto& [key, item] : json.items()) v.members.emplace_back(key, from_json(item, max_depth - 1));
      }
      break;
  }
  return v;
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Boolean:
      return value.boolean ? "the boolean true" : "the boolean false";
    case Value::Kind::Unsigned:
      return "the integer " + std::to_string(value.unsigned_value);
    case Value::Kind::Signed:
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

Result<Record> Record::of(const Value& value, std::string what, std::string where) {
  if (value.kind != Value::Kind::Object) {
    std::string place = where.empty() ? "" : " for " + backticked(where);
    return fail("invalid type" + place + ": expected " + what + " object, found " + describe(value));
  }
  return Record(&value, std::move(where));
}

std::string Record::where_suffix() const { return where_.empty() ? "" : " in " + backticked(where_); }

std::string Record::path(std::string_view key) const {
  return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
}

std::string Record::type_error(std::string_view key, std::string_view expected, const Value& found) const {
  return "invalid type for " + backticked(key) + where_suffix() + ": expected " + std::string(expected) + ", found " +
         describe(found);
}

Result<const Value*> Record::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [name, v] : value_->members) {
    if (name != key) continue;
    if (found) return fail("duplicate field " + backticked(key) + where_suffix());
    found = &v;
  }
  return found;
}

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
