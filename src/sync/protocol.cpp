/*
 * Converts the sync protocol's records to and from JSON. Writers build a Json tree per record; the
 * snapshot writer builds its text directly. Readers parse text with strict_json, wrap the root in
 * a Record, read each field in turn and return the first failure. An entity type's number indexes
 * both its JSON text and its table name from build.settings, and compile-time checks keep those
 * two tables aligned. split_message cuts an oversized message's own JSON text into pieces carried
 * by copies of a payload-free frame; change_id_of and join_parts check such parts and rebuild the
 * change from them.
 */
#include "sync/protocol.h"

#include <cstdio>

#include "base/settings.h"
#include "base/utf8.h"

namespace velmora::sync::protocol {

namespace {

using strict_json::Record;

// An entity type's JSON text, by its number; its table is the one of build.settings at the same
// place, which is the JSON text in the plural but for company_info.
constexpr std::array<std::string_view, EntityType::kCount> kJsonTexts{
    "user", "customer", "appointment", "invoice", "invoice_item", "quote", "quote_item", "product", "company_info",
};
// The table names are indexed by EntityType number, like kJsonTexts, so both lookups below share
// one index.
constexpr const auto& kTables = settings::kEntityTables;
static_assert(kTables.size() == EntityType::kCount, "ENTITY_TABLES in build.settings names another number of tables");
static_assert(
    [] {
      // Each table name must equal the JSON text or be the JSON text plus a final 's': "customer"
      // gives "customers", and "company_info" passes by equality. Any other spelling, or a
      // reordered table list, stops the build.
      for (std::size_t i = 0; i < EntityType::kCount; ++i) {
        const std::string_view json = kJsonTexts[i], table = kTables[i];
        if (table != json && !(table.starts_with(json) && table.size() == json.size() + 1 && table.back() == 's'))
          return false;
      }
      return true;
    }(),
    "ENTITY_TABLES in build.settings lists the tables in another order than the entity types");

// Indexed by the SyncOperation value, so the order must stay Upsert, Delete, Lock: to_text casts
// the enum to an index, and sync_operation_from_str casts the index back.
constexpr std::array<std::string_view, 3> kOperationTexts{"upsert", "delete", "lock"};

std::string backticked(std::string_view text) { return "`" + std::string(text) + "`"; }

// Backticks each text and joins them with ", ", using " or " before the last one. Three texts a,
// b, c give "`a`, `b` or `c`"; one text gives "`a`"; none gives an empty string.
std::string one_of(auto texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += i + 1 == texts.size() ? " or " : ", ";
    out += backticked(texts[i]);
  }
  return out;
}

// The top-level record, read without a location path, so its errors name only `what`.
Result<Record> top_record(const strict_json::Value& root, std::string_view what) {
  return Record::of(root, std::string(what));
}

Result<std::string> text_field(const Record& r, std::string_view key) { return r.text(key); }

}  // namespace

// ---- EntityType, SyncOperation, SyncStatus

std::optional<EntityType> EntityType::from_str(std::string_view table) {
  // Matches table names only, so "customer" finds nothing here and "customers" finds Customer.
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kTables[i] == table) return EntityType(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::optional<EntityType> EntityType::from_json_text(std::string_view text) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kJsonTexts[i] == text) return EntityType(static_cast<Value>(i));
  }
  return std::nullopt;
}

// Listed in enum order, so position i holds the type whose value is i. The snapshot writer and
// reader walk this list and so share the same table order.
const std::array<EntityType, EntityType::kCount>& EntityType::all() {
  static const std::array<EntityType, kCount> kAll{User,  Customer,  Appointment, Invoice,    InvoiceItem,
                                                   Quote, QuoteItem, Product,     CompanyInfo};
  return kAll;
}

std::string_view EntityType::table_name() const { return kTables[value_]; }
std::string_view EntityType::json_text() const { return kJsonTexts[value_]; }

std::string_view to_text(SyncOperation op) { return kOperationTexts[static_cast<std::size_t>(op)]; }

std::optional<SyncOperation> sync_operation_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kOperationTexts.size(); ++i) {
    if (kOperationTexts[i] == text) return static_cast<SyncOperation>(i);
  }
  return std::nullopt;
}

std::string_view SyncStatus::text() const {
  static constexpr std::array<std::string_view, 6> kTexts{"disabled",  "disconnected", "connecting",
                                                          "connected", "syncing",      "error"};
  // Indexed by state_, so the texts must follow the order of the State enum.
  return kTexts[state_];
}

// Uses the table name, not the JSON text: group "ab12", a Customer and an Upsert give
// "velmora.ab12.customers.upsert".
std::string SyncMessage::subject(std::string_view group) const {
  std::string s = "velmora.";
  s += group;
  s += '.';
  s += entity_type.table_name();
  s += '.';
  s += to_text(operation);
  return s;
}

std::vector<std::string>& SnapshotEntities::rows(EntityType type) {
  // Shares the const overload's switch; casting away const is sound here because *this is
  // non-const in this overload.
  return const_cast<std::vector<std::string>&>(static_cast<const SnapshotEntities&>(*this).rows(type));
}

const std::vector<std::string>& SnapshotEntities::rows(EntityType type) const {
  switch (type.value()) {
    case EntityType::User:
      return users;
    case EntityType::Customer:
      return customers;
    case EntityType::Appointment:
      return appointments;
    case EntityType::Invoice:
      return invoices;
    case EntityType::InvoiceItem:
      return invoice_items;
    case EntityType::Quote:
      return quotes;
    case EntityType::QuoteItem:
      return quote_items;
    case EntityType::Product:
      return products;
    // CompanyInfo leaves the switch and falls through to the final return, which also answers any
    // value outside the listed cases.
    case EntityType::CompanyInfo:
      break;
  }
  return company_info;
}

// ---- writing

Json to_json(const NatsAuth& auth) {
  Json j = Json::object();
  // The "type" tag is written before the credential fields; the else branch covers NKey, the
  // variant's only other alternative.
  std::visit(
      [&j](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, UserPass>) {
          j["type"] = "user_pass";
          j["username"] = a.username;
          j["password"] = a.password;
        } else if constexpr (std::is_same_v<A, Token>) {
          j["type"] = "token";
          j["token"] = a.token;
        } else {
          j["type"] = "n_key";
          j["seed"] = a.seed;
        }
      },
      auth);
  return j;
}

Json to_json(const SyncConfig& c) {
  Json j = Json::object();
  j["server_url"] = c.server_url;
  j["sync_key"] = c.sync_key;
  j["nats_auth"] = to_json(c.nats_auth);
  j["device_id"] = c.device_id;
  j["is_primary"] = c.is_primary;
  // The key is always written, as null when no name is set.
  j["device_name"] = c.device_name ? Json(*c.device_name) : Json(nullptr);
  return j;
}

Json to_json(const SyncMessage& m) {
  Json j = Json::object();
  j["message_id"] = m.message_id;
  j["device_id"] = m.device_id;
  j["entity_type"] = m.entity_type.json_text();
  j["entity_uuid"] = m.entity_uuid;
  j["operation"] = to_text(m.operation);
  j["hlc"] = hlc::to_json(m.hlc);
  j["encrypted_payload"] = m.encrypted_payload;
  j["checksum"] = m.checksum;
  // The default null additions, and an empty object, leave the key out entirely; the reader
  // accepts the key only when it holds an object.
  if (m.additions.is_object() && !m.additions.empty()) j["additions"] = m.additions;
  // Whole messages (parts 0) carry none of the part keys; "piece" is written only when set, as
  // older-format parts have no piece.
  if (m.parts > 0) {
    j["part"] = m.part;
    j["parts"] = m.parts;
    if (m.piece) j["piece"] = *m.piece;
  }
  return j;
}

namespace {

// The bytes a JSON string writer spends on one byte of text.
std::size_t escaped_size(unsigned char c) {
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
  return c < 0x20 ? 6 : 1;
}

}  // namespace

// Measures the message's own JSON text and cuts that text, not the payload, into pieces. Since the
// whole text is longer than max_body and each piece's escaped size stays under a budget below
// max_body, a split always gives at least two parts.
Result<std::vector<SyncMessage>> split_message(const SyncMessage& message, std::size_t max_body) {
  auto whole = to_json_text(message);
  if (!whole) return fail(whole.error());
  // Returned unchanged, with part and parts still 0, so it goes as a whole message.
  if (whole->size() <= max_body) return std::vector<SyncMessage>{message};
  if (message.operation == SyncOperation::Delete) return fail("a delete this large is no change of this system");
  if (whole->size() > kMaxChangeBytes)
    return fail("the change takes " + std::to_string(whole->size()) + " bytes, more than " +
                std::to_string(kMaxChangeBytes));

  // Every part is the change's frame: its names and stamp, an empty payload and a piece.
  SyncMessage frame = message;
  // The frame drops the payload and additions; the split text carries them inside the pieces.
  frame.encrypted_payload.clear();
  frame.additions = Json();
  // The frame is measured with the largest part number and count, so no real part's id or numbers
  // take more bytes than were measured.
  frame.message_id += "#" + std::to_string(kMaxParts);
  frame.part = frame.parts = kMaxParts;
  frame.piece = std::string();
  auto empty = to_json_text(frame);
  if (!empty) return fail(empty.error());
  // Leaves at least 64 bytes for a piece; anything less counts as too small to be worth splitting
  // into.
  if (empty->size() + 64 >= max_body) return fail("a part would exceed the server's message size");
  // The escaped bytes one piece may take, after a 16-byte margin. For example, max_body 1,000,000
  // and a 400-byte frame give 999,584.
  const std::size_t budget = max_body - empty->size() - 16;

  std::vector<std::string> pieces;
  const std::string& text = *whole;
  std::size_t at = 0;
  // Greedily takes bytes while their escaped cost fits the budget, then backs the end off any
  // continuation byte so a UTF-8 character is never split.
  while (at < text.size()) {
    std::size_t end = at, spent = 0;
    while (end < text.size() && spent + escaped_size(static_cast<unsigned char>(text[end])) <= budget)
      spent += escaped_size(static_cast<unsigned char>(text[end++]));
    // Never inside a character: continuation bytes stay with their lead byte.
    while (end < text.size() && end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Reached when not even one whole character fits. For example, with a budget of 1 and a piece
    // starting with a two-byte character, the end lands on the continuation byte and backs up to
    // the start.
    if (end == at) return fail("a part would exceed the server's message size");
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  // The count is checked only after cutting, since it depends on how much escaping the text needs.
  if (pieces.size() > kMaxParts)
    return fail("the change would take " + std::to_string(pieces.size()) + " parts, more than " +
                std::to_string(kMaxParts));
  std::vector<SyncMessage> parts;
  const auto count = static_cast<std::uint32_t>(pieces.size());
  for (std::uint32_t i = 0; i < count; ++i) {
    SyncMessage p = frame;
    // Parts are numbered from 1: change "abc" gives "abc#1", "abc#2" and so on, which change_id_of
    // reverses.
    p.message_id = message.message_id + "#" + std::to_string(i + 1);
    p.part = i + 1;
    p.parts = count;
    p.piece = std::move(pieces[i]);
    parts.push_back(std::move(p));
  }
  return parts;
}

// "abc#3" with part 3 gives "abc". The same id with part 2, a bare "#3", or a whole message (parts
// 0) gives nothing.
std::optional<std::string> change_id_of(const SyncMessage& part) {
  const std::string suffix = "#" + std::to_string(part.part);
  if (part.parts == 0 || !part.message_id.ends_with(suffix) || part.message_id.size() == suffix.size())
    return std::nullopt;
  return part.message_id.substr(0, part.message_id.size() - suffix.size());
}

Result<SyncMessage> join_parts(const std::vector<SyncMessage>& parts) {
  if (parts.empty()) return fail("no parts");
  const SyncMessage& first = parts.front();
  auto change_id = change_id_of(first);
  if (!change_id) return fail("the part " + first.message_id + " names no change");
  // Position i must hold part i+1 of exactly parts.size(), so the caller passes every part,
  // sorted. All parts must share the change id, entity, operation, stamp and device, and must all
  // have a piece or all lack one.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const SyncMessage& p = parts[i];
    if (p.part != i + 1 || p.parts != parts.size() || change_id_of(p) != change_id ||
        p.entity_uuid != first.entity_uuid || p.operation != first.operation ||
        !(p.entity_type == first.entity_type) || p.hlc != first.hlc || p.device_id != first.device_id ||
        p.piece.has_value() != first.piece.has_value())
      return fail("the parts of the change " + *change_id + " do not belong together");
  }
  // Older-format parts: the first part's fields plus every part's payload appended in order, with
  // the id restored and the part numbers cleared.
  if (!first.piece) {
    SyncMessage whole = first;
    for (std::size_t i = 1; i < parts.size(); ++i) whole.encrypted_payload += parts[i].encrypted_payload;
    whole.message_id = *change_id;
    whole.part = whole.parts = 0;
    return whole;
  }
  // The pieces joined give the whole message's text back, which is parsed like any received
  // message.
  std::string text;
  for (const auto& p : parts) text += *p.piece;
  auto whole = parse_sync_message(text);
  // A joined text that does not parse as a whole message fails here, with the parser's error
  // appended.
  if (!whole) return fail("the parts of the change " + *change_id + " make no change: " + whole.error());
  // The change the parts announce, and no other.
  if (whole->parts != 0 || whole->message_id != *change_id || whole->entity_uuid != first.entity_uuid ||
      whole->operation != first.operation || !(whole->entity_type == first.entity_type) || whole->hlc != first.hlc ||
      whole->device_id != first.device_id)
    return fail("the parts of the change " + *change_id + " make another change");
  return whole;
}

Json to_json(const PairingData& p) {
  Json j = Json::object();
  j["server_url"] = p.server_url;
  j["sync_key"] = p.sync_key;
  j["nats_auth"] = to_json(p.nats_auth);
  j["expires_at"] = p.expires_at;
  return j;
}

// Every text is checked before any output is built, so a failure returns no partial text.
Result<std::string> to_json_text(const SnapshotData& s) {
  // Bytes that are not UTF-8 are refused, as in every other record's text, before anything is written.
  auto check = [](std::string_view text) -> Result<void> {
    // Reports only the first bad byte, for example "invalid UTF-8 byte at index 5: 0xFF".
    auto at = utf8::first_invalid(text);
    if (!at) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "invalid UTF-8 byte at index %zu: 0x%02X", *at, static_cast<unsigned char>(text[*at]));
    return fail(buf);
  };
  // A capacity guess only: a fixed 256 bytes, plus each row's size with an eighth added for
  // escapes and 4 for quotes and comma, plus 96 per stamp for its keys and numbers. An 800-byte
  // row reserves 904. The string still grows if the guess is short.
  std::size_t size = 256;
  for (auto type : EntityType::all())
    for (const auto& row : s.data.rows(type)) {
      if (auto r = check(row); !r) return fail(r.error());
      size += row.size() + row.size() / 8 + 4;
    }
  for (const std::string* text : {&s.exported_at, &s.device_id, &s.hlc_cursor.node_id})
    if (auto r = check(*text); !r) return fail(r.error());
  for (const auto* list : {&s.stamps, &s.lock_stamps})
    for (const auto& st : *list) {
      for (const std::string* text : {&st.entity_type, &st.entity_uuid, &st.hlc.node_id})
        if (auto r = check(*text); !r) return fail(r.error());
      size += st.entity_uuid.size() + st.hlc.node_id.size() + 96;
    }

  std::string out;
  out.reserve(size);
  // Keys are written in the declared order: version, exported_at, device_id, hlc_cursor, data,
  // then the optional stamp lists.
  out += "{\"version\":" + std::to_string(s.version) + ",\"exported_at\":";
  append_json_string(out, s.exported_at);
  out += ",\"device_id\":";
  append_json_string(out, s.device_id);
  out += ",\"hlc_cursor\":{\"wall_time\":" + std::to_string(s.hlc_cursor.wall_time) +
         ",\"logical\":" + std::to_string(s.hlc_cursor.logical) + ",\"node_id\":";
  append_json_string(out, s.hlc_cursor.node_id);
  out += "},\"data\":{";
  bool first_table = true;
  // Every table is written, empty ones as [], in EntityType::all order, because
  // read_snapshot_entities requires every table key.
  for (auto type : EntityType::all()) {
    if (!first_table) out += ',';
    first_table = false;
    append_json_string(out, type.table_name());
    out += ":[";
    bool first_row = true;
    for (const auto& row : s.data.rows(type)) {
      if (!first_row) out += ',';
      first_row = false;
      // Each row goes in as a JSON string holding its text, escaped, not as a nested object.
      append_json_string(out, row);
    }
    out += ']';
  }
  out += '}';
  // An empty list leaves its key out; read_snapshot_stamps reads a missing key as an empty list,
  // so the snapshot reads back the same.
  for (const auto& [key, list] : {std::pair{"stamps", &s.stamps}, std::pair{"lock_stamps", &s.lock_stamps}}) {
    if (list->empty()) continue;
    out += std::string(",\"") + key + "\":[";
    bool first = true;
    for (const auto& st : *list) {
      if (!first) out += ',';
      first = false;
      out += "{\"entity_type\":";
      append_json_string(out, st.entity_type);
      out += ",\"entity_uuid\":";
      append_json_string(out, st.entity_uuid);
      out += ",\"hlc\":{\"wall_time\":" + std::to_string(st.hlc.wall_time) + ",\"logical\":" +
             std::to_string(st.hlc.logical) + ",\"node_id\":";
      append_json_string(out, st.hlc.node_id);
      out += "}}";
    }
    out += ']';
  }
  out += '}';
  return out;
}

Json to_json(const SyncResult& r) {
  Json j = Json::object();
  j["sent"] = r.sent;
  j["received"] = r.received;
  j["conflicts"] = r.conflicts;
  j["errors"] = r.errors;
  return j;
}

// A dump that throws becomes a failure. A message such as "[json.exception.kind] text" keeps only
// "text"; any other message is kept whole.
Result<std::string> to_text(const Json& json) {
  try {
    return json.dump();
  } catch (const std::exception& e) {
    std::string what = e.what();
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    return fail(what);
  }
}

// ---- reading

Result<NatsAuth> read_nats_auth(const strict_json::Value& value, const std::string& where) {
  // The "type" tag must be present and a string before the remaining fields are read; only the
  // fields of the named variant are required.
  auto r = Record::of(value, "a NatsAuth", where);
  if (!r) return fail(r.error());
  auto type = r->required("type");
  if (!type) return fail(type.error());
  if ((*type)->kind != strict_json::Value::Kind::String) return fail(r->type_error("type", "a string", **type));
  const std::string& tag = (*type)->text;
  if (tag == "user_pass") {
    auto username = r->text("username");
    if (!username) return fail(username.error());
    auto password = r->text("password");
    if (!password) return fail(password.error());
    return NatsAuth(UserPass{std::move(*username), std::move(*password)});
  }
  if (tag == "token") {
    auto token = r->text("token");
    if (!token) return fail(token.error());
    return NatsAuth(Token{std::move(*token)});
  }
  if (tag == "n_key") {
    auto seed = r->text("seed");
    if (!seed) return fail(seed.error());
    return NatsAuth(NKey{std::move(*seed)});
  }
  // With an empty location the message names no place, for example "unknown variant `x` for
  // `type`, expected one of `user_pass`, `token` or `n_key`".
  std::string place = where.empty() ? "" : " in " + backticked(where);
  return fail("unknown variant " + backticked(tag) + " for `type`" + place + ", expected one of " +
              one_of(std::array<std::string_view, 3>{"user_pass", "token", "n_key"}));
}

// An already parsed Json is read through the same strict reader, with no location for its errors.
Result<NatsAuth> nats_auth_from_json(const Json& json) { return read_nats_auth(strict_json::from_json(json), ""); }

namespace {

// The members of this build's own keys as a plain value; a key repeated in one object fails.
Result<Json> to_plain_json(const strict_json::Value& v) {
  using Kind = strict_json::Value::Kind;
  // Copies recursively, keeping each number's kind (unsigned, signed or float).
  switch (v.kind) {
    case Kind::Null:
      return Json(nullptr);
    case Kind::Boolean:
      return Json(v.boolean);
    case Kind::Unsigned:
      return Json(v.unsigned_value);
    case Kind::Signed:
      return Json(v.signed_value);
    case Kind::Float:
      return Json(v.float_value);
    case Kind::String:
      return Json(v.text);
    case Kind::Array: {
      Json out = Json::array();
      for (const auto& item : v.items) {
        auto converted = to_plain_json(item);
        if (!converted) return converted;
        out.push_back(std::move(*converted));
      }
      return out;
    }
    case Kind::Object: {
      Json out = Json::object();
      for (const auto& [key, item] : v.members) {
        // The first repeat of a key fails instead of overwriting the earlier value.
        if (out.contains(key)) return fail("the key `" + key + "` occurs twice");
        auto converted = to_plain_json(item);
        if (!converted) return converted;
        out[key] = std::move(*converted);
      }
      return out;
    }
  }
  // Reached only for a kind outside the cases listed above.
  return Json(nullptr);
}

// The nested value is required, and its reader gets this record's path to the key so its errors
// name their place.
Result<NatsAuth> nested_auth(const Record& r, std::string_view key) {
  auto v = r.required(key);
  if (!v) return fail(v.error());
  return read_nats_auth(**v, r.path(key));
}

Result<HLC> nested_hlc(const Record& r, std::string_view key) {
  auto v = r.required(key);
  if (!v) return fail(v.error());
  return hlc::from_value(**v, r.path(key));
}

}  // namespace

// Fields are read into locals in a fixed order, and the first failure is returned. The message is
// filled only after every field has been read.
Result<SyncMessage> parse_sync_message(std::string_view body) {
  auto root = strict_json::parse(body);
  if (!root) return fail(root.error());
  auto r = top_record(*root, "a SyncMessage");
  if (!r) return fail(r.error());
  SyncMessage m;
  auto message_id = text_field(*r, "message_id");
  if (!message_id) return fail(message_id.error());
  auto device_id = text_field(*r, "device_id");
  if (!device_id) return fail(device_id.error());
  auto entity = text_field(*r, "entity_type");
  if (!entity) return fail(entity.error());
  auto type = EntityType::from_json_text(*entity);
  if (!type) return fail("unknown variant " + backticked(*entity) + " for `entity_type`, expected one of " + one_of(kJsonTexts));
  auto entity_uuid = text_field(*r, "entity_uuid");
  if (!entity_uuid) return fail(entity_uuid.error());
  auto op_text = text_field(*r, "operation");
  if (!op_text) return fail(op_text.error());
  auto op = sync_operation_from_str(*op_text);
  if (!op) return fail("unknown variant " + backticked(*op_text) + " for `operation`, expected one of " + one_of(kOperationTexts));
  auto stamp = nested_hlc(*r, "hlc");
  if (!stamp) return fail(stamp.error());
  auto payload = text_field(*r, "encrypted_payload");
  if (!payload) return fail(payload.error());
  auto checksum = text_field(*r, "checksum");
  if (!checksum) return fail(checksum.error());
  // Optional: when the key is absent, additions stays null. A present key holding null is refused,
  // because it is not an object.
  auto additions = r->find("additions");
  if (!additions) return fail(additions.error());
  if (*additions) {
    if ((*additions)->kind != strict_json::Value::Kind::Object)
      return fail(r->type_error("additions", "an object", **additions));
    auto converted = to_plain_json(**additions);
    if (!converted) return fail("`additions`: " + converted.error());
    m.additions = std::move(*converted);
  }
  // The presence of "parts" makes the message a part, and "part" then becomes required as well.
  auto has_parts = r->find("parts");
  if (!has_parts) return fail(has_parts.error());
  if (*has_parts) {
    auto part = r->u32("part");
    if (!part) return fail(part.error());
    auto parts = r->u32("parts");
    if (!parts) return fail(parts.error());
    // A part needs a count from 2 to kMaxParts and a number from 1 to that count: "part 3 of 2"
    // and a count of 1 are both refused.
    if (*parts < 2 || *parts > kMaxParts || *part < 1 || *part > *parts)
      return fail("part " + std::to_string(*part) + " of " + std::to_string(*parts) + " is no part of a change");
    m.part = *part;
    m.parts = *parts;
    auto piece = r->find("piece");
    if (!piece) return fail(piece.error());
    // Absent in older-format parts, which join_parts then joins by payload.
    if (*piece) {
      auto text = r->text("piece");
      if (!text) return fail(text.error());
      m.piece = std::move(*text);
    }
  }
  m.message_id = std::move(*message_id);
  m.device_id = std::move(*device_id);
  m.entity_type = *type;
  m.entity_uuid = std::move(*entity_uuid);
  m.operation = *op;
  m.hlc = std::move(*stamp);
  m.encrypted_payload = std::move(*payload);
  m.checksum = std::move(*checksum);
  return m;
}

Result<PairingData> parse_pairing_data(std::string_view text) {
  auto root = strict_json::parse(text);
  if (!root) return fail(root.error());
  auto r = top_record(*root, "a PairingData");
  if (!r) return fail(r.error());
  auto server_url = text_field(*r, "server_url");
  if (!server_url) return fail(server_url.error());
  auto sync_key = text_field(*r, "sync_key");
  if (!sync_key) return fail(sync_key.error());
  auto auth = nested_auth(*r, "nats_auth");
  if (!auth) return fail(auth.error());
  // Read as an unsigned 64-bit number of seconds; a negative value or a non-number fails.
  auto expires_at = r->u64("expires_at");
  if (!expires_at) return fail(expires_at.error());
  return PairingData{std::move(*server_url), std::move(*sync_key), std::move(*auth), *expires_at};
}

Result<SyncConfig> parse_sync_config(std::string_view text) {
  auto root = strict_json::parse(text);
  if (!root) return fail(root.error());
  auto r = top_record(*root, "a SyncConfig");
  if (!r) return fail(r.error());
  auto server_url = text_field(*r, "server_url");
  if (!server_url) return fail(server_url.error());
  auto sync_key = text_field(*r, "sync_key");
  if (!sync_key) return fail(sync_key.error());
  auto auth = nested_auth(*r, "nats_auth");
  if (!auth) return fail(auth.error());
  auto device_id = text_field(*r, "device_id");
  if (!device_id) return fail(device_id.error());
  auto is_primary = r->boolean("is_primary");
  if (!is_primary) return fail(is_primary.error());
  // The key may be absent, and it may also hold null, which is how to_json writes a config without
  // a name.
  auto device_name = r->optional_text("device_name");
  if (!device_name) return fail(device_name.error());
  return SyncConfig{std::move(*server_url), std::move(*sync_key),   std::move(*auth),
                    std::move(*device_id),  *is_primary,            std::move(*device_name)};
}

// Every table key is required and must hold an array of strings; a bad item is reported by its
// path, for example "customers[2]".
Result<SnapshotEntities> read_snapshot_entities(const strict_json::Value& value, const std::string& where) {
  auto r = Record::of(value, "a SnapshotEntities", where);
  if (!r) return fail(r.error());
  SnapshotEntities e;
  for (EntityType type : EntityType::all()) {
    auto key = type.table_name();
    auto list = r->required(key);
    if (!list) return fail(list.error());
    if ((*list)->kind != strict_json::Value::Kind::Array) {
      return fail(r->type_error(key, "an array of strings", **list));
    }
    // rows(type) picks the member vector matching this table, so the rows land in the right field.
    auto& rows = e.rows(type);
    rows.reserve((*list)->items.size());
    for (std::size_t i = 0; i < (*list)->items.size(); ++i) {
      const auto& item = (*list)->items[i];
      if (item.kind != strict_json::Value::Kind::String) {
        return fail(r->type_error(std::string(key) + "[" + std::to_string(i) + "]", "a string", item));
      }
      rows.push_back(item.text);
    }
  }
  return e;
}

namespace {

// An optional list of stamps ("stamps", "lock_stamps"); absent or null gives none.
Result<std::vector<SnapshotStamp>> read_snapshot_stamps(const Record& r, const std::string& key) {
  // The entity_type text is kept as read; no check here ties it to a known table.
  std::vector<SnapshotStamp> out;
  auto list = r.find(key);
  if (!list) return fail(list.error());
  if (!*list || (*list)->kind == strict_json::Value::Kind::Null) return out;
  if ((*list)->kind != strict_json::Value::Kind::Array) return fail(r.type_error(key, "an array", **list));
  out.reserve((*list)->items.size());
  for (std::size_t i = 0; i < (*list)->items.size(); ++i) {
    // Each stamp's errors carry its path, for example the key's path followed by "[0]".
    auto item = Record::of((*list)->items[i], "a SnapshotStamp", r.path(key + "[" + std::to_string(i) + "]"));
    if (!item) return fail(item.error());
    auto type = item->text("entity_type");
    if (!type) return fail(type.error());
    auto uuid = item->text("entity_uuid");
    if (!uuid) return fail(uuid.error());
    auto stamp = nested_hlc(*item, "hlc");
    if (!stamp) return fail(stamp.error());
    out.push_back({std::move(*type), std::move(*uuid), std::move(*stamp)});
  }
  return out;
}

}  // namespace

Result<SnapshotData> parse_snapshot_data(std::string_view text) {
  auto root = strict_json::parse(text);
  if (!root) return fail(root.error());
  auto r = top_record(*root, "a SnapshotData");
  if (!r) return fail(r.error());
  // The version is read as any unsigned 32-bit number; no particular value is required here.
  auto version = r->u32("version");
  if (!version) return fail(version.error());
  auto exported_at = text_field(*r, "exported_at");
  if (!exported_at) return fail(exported_at.error());
  auto device_id = text_field(*r, "device_id");
  if (!device_id) return fail(device_id.error());
  auto cursor = nested_hlc(*r, "hlc_cursor");
  if (!cursor) return fail(cursor.error());
  auto data_value = r->required("data");
  if (!data_value) return fail(data_value.error());
  // The entities are read with the path to "data", so a bad table reports its full location.
  auto data = read_snapshot_entities(**data_value, r->path("data"));
  if (!data) return fail(data.error());
  auto stamps = read_snapshot_stamps(*r, "stamps");
  if (!stamps) return fail(stamps.error());
  auto lock_stamps = read_snapshot_stamps(*r, "lock_stamps");
  if (!lock_stamps) return fail(lock_stamps.error());
  return SnapshotData{*version,          std::move(*exported_at), std::move(*device_id),
                      std::move(*cursor), std::move(*data),        std::move(*stamps),
                      std::move(*lock_stamps)};
}

}  // namespace velmora::sync::protocol
