#pragma once
// A JSON reader for the sync records. nlohmann's DOM keeps only the last of two equal keys; the
// records must refuse a repeated known key, tell an unsigned integer from a negative one or a
// float, and skip everything they do not know. So the tree here keeps every member and the
// kind of every number as written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace velmora::sync::strict_json {

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  // Torn down recursively: the readers never nest deeper than kMaxDepth (from_json: its max_depth).
  ~Value() = default;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;  // the string, or the number as written for a float
  std::vector<Value> items;
  std::vector<Member> members;  // every member in input order, repeated keys included
};

// How deep arrays and objects may nest (a scalar is level 0). The records nest three levels at
// most (a snapshot: its data, a table, the rows); the rest leaves room for members a later
// version adds. Deeper input is refused where it passes the limit, before it costs memory.
inline constexpr int kMaxDepth = 8;

// Exactly one JSON value (RFC 8259, UTF-8) with optional white space around it; the message
// says what failed and at which line and column.
Result<Value> parse(std::string_view input);

// The same tree from an already parsed value (command arguments); containers deeper than
// max_depth keep their kind but lose their content, which no record reads.
Value from_json(const Json& json, int max_depth = 16);

// Describes the kind of a value for error messages ("a string", "a negative integer -1", ...).
std::string describe(const Value& value);

// The view of one record's JSON object. `where` names the record's place ("" for the top level,
// "hlc", "data", ...), which every message repeats.
class Record {
 public:
  static Result<Record> of(const Value& value, std::string what, std::string where = "");

  // The one member with this key, or nullptr; a repeated key fails.
  Result<const Value*> find(std::string_view key) const;
  Result<const Value*> required(std::string_view key) const;

  Result<std::string> text(std::string_view key) const;
  // Absent and null both give none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;

  // The place of a nested record under this key.
  std::string path(std::string_view key) const;
  std::string where_suffix() const;
  std::string type_error(std::string_view key, std::string_view expected, const Value& found) const;

 private:
  Record(const Value* value, std::string where) : value_(value), where_(std::move(where)) {}
  const Value* value_;
  std::string where_;
};

}  // namespace velmora::sync::strict_json
