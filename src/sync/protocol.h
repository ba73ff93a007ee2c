#pragma once
// The records of the sync protocol and their JSON forms. Writers keep the declared key order and
// write compactly; readers take keys in any order, skip keys they do not know and refuse repeated
// known keys, missing required keys and wrong JSON types.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "sync/hlc.h"
#include "sync/strict_json.h"

namespace velmora::sync::protocol {

using hlc::HLC;

// The kind of a synchronised record. Its JSON text is singular ("customer"); its table name
// ("customers") is what subjects, the outbox and sync_metadata use.
class EntityType {
 public:
  enum Value : std::uint8_t { User, Customer, Appointment, Invoice, InvoiceItem, Quote, QuoteItem, Product, CompanyInfo };
  static constexpr std::size_t kCount = 9;

  constexpr EntityType(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)

  // The kind whose table name is exactly `table`; the JSON texts are not taken.
  static std::optional<EntityType> from_str(std::string_view table);
  static std::optional<EntityType> from_json_text(std::string_view text);
  static const std::array<EntityType, kCount>& all();

  std::string_view table_name() const;
  std::string_view json_text() const;
  constexpr Value value() const { return value_; }
  constexpr std::size_t index() const { return value_; }
  friend constexpr bool operator==(EntityType a, EntityType b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

enum class SyncOperation : std::uint8_t { Upsert, Delete, Lock };
std::string_view to_text(SyncOperation op);
// Exactly "upsert", "delete" or "lock".
std::optional<SyncOperation> sync_operation_from_str(std::string_view text);

// NATS credentials. The JSON form is tagged by "type": "user_pass", "token" or "n_key".
struct UserPass {
  std::string username;
  std::string password;
  friend bool operator==(const UserPass&, const UserPass&) = default;
};
struct Token {
  std::string token;
  friend bool operator==(const Token&, const Token&) = default;
};
struct NKey {
  std::string seed;
  friend bool operator==(const NKey&, const NKey&) = default;
};
using NatsAuth = std::variant<UserPass, Token, NKey>;

struct SyncConfig {
  std::string server_url;
  std::string sync_key;
  NatsAuth nats_auth;
  std::string device_id;
  bool is_primary = false;
  std::optional<std::string> device_name;
  friend bool operator==(const SyncConfig&, const SyncConfig&) = default;
};

struct SyncMessage {
  std::string message_id;
  std::string device_id;
  EntityType entity_type = EntityType::User;
  std::string entity_uuid;
  SyncOperation operation = SyncOperation::Upsert;
  HLC hlc;
  std::string encrypted_payload;
  std::string checksum;
  // What this build sends beside the row (the uuids of the rows it references, a document's
  // items, the mark of an item its document carries): an object under a key of its own, so that
  // `encrypted_payload` stays the row exactly. Null when there is nothing.
  Json additions;
  // A change too large for one server message goes as ordered parts: `part` of `parts` (from 1),
  // each with the change's message id + "#" + its number. A part carries a piece of the whole
  // change's message text in `piece` and an empty payload, which no reader takes for a row;
  // parts of earlier builds carry pieces of the payload itself and no `piece`. 0 for whole.
  std::uint32_t part = 0;
  std::uint32_t parts = 0;
  std::optional<std::string> piece;

  // "velmora." + group + "." + table name + "." + operation.
  std::string subject(std::string_view group) const;
  friend bool operator==(const SyncMessage&, const SyncMessage&) = default;
};

struct PairingData {
  std::string server_url;
  std::string sync_key;
  NatsAuth nats_auth;
  std::uint64_t expires_at = 0;  // Unix seconds
  friend bool operator==(const PairingData&, const PairingData&) = default;
};

// One list of row texts (each the JSON object of one row) per entity table, in table order.
struct SnapshotEntities {
  std::vector<std::string> users;
  std::vector<std::string> customers;
  std::vector<std::string> appointments;
  std::vector<std::string> invoices;
  std::vector<std::string> invoice_items;
  std::vector<std::string> quotes;
  std::vector<std::string> quote_items;
  std::vector<std::string> products;
  std::vector<std::string> company_info;

  std::vector<std::string>& rows(EntityType type);
  const std::vector<std::string>& rows(EntityType type) const;
  friend bool operator==(const SnapshotEntities&, const SnapshotEntities&) = default;
};

// The clock stamp the exporting device holds for one entity: that of the last change it applied
// or sent, or of one still waiting in its outbox. An entity with a stamp and no row was deleted
// there. Carried under a key of its own, which a reader of the plain format skips.
struct SnapshotStamp {
  std::string entity_type;  // the table name
  std::string entity_uuid;
  HLC hlc;
  friend bool operator==(const SnapshotStamp&, const SnapshotStamp&) = default;
};

struct SnapshotData {
  std::uint32_t version = 1;
  std::string exported_at;
  std::string device_id;
  HLC hlc_cursor;
  SnapshotEntities data;
  std::vector<SnapshotStamp> stamps;  // written only when there are any
  // The stamp of the lock of each sent invoice, which a snapshot brings whatever the stamps of
  // the invoice (under a key of its own, like `stamps`); written only when there are any.
  std::vector<SnapshotStamp> lock_stamps;
  friend bool operator==(const SnapshotData&, const SnapshotData&) = default;
};

// The connection state; Error carries its failure text, which the status text leaves out.
class SyncStatus {
 public:
  enum State : std::uint8_t { Disabled, Disconnected, Connecting, Connected, Syncing, Error };

  SyncStatus(State state = Disabled) : state_(state) {}  // NOLINT(google-explicit-constructor)
  static SyncStatus error(std::string message) {
    SyncStatus s(Error);
    s.message_ = std::move(message);
    return s;
  }

  State state() const { return state_; }
  const std::string& message() const { return message_; }
  // "disabled", "disconnected", "connecting", "connected", "syncing" or "error".
  std::string_view text() const;
  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;

 private:
  State state_;
  std::string message_;
};

struct SyncResult {
  std::uint32_t sent = 0;
  std::uint32_t received = 0;
  std::uint32_t conflicts = 0;
  std::vector<std::string> errors;
  friend bool operator==(const SyncResult&, const SyncResult&) = default;
};

// Writing. The values in declared key order; the texts compact. A text fails only when a field
// holds bytes that are not UTF-8.
Json to_json(const NatsAuth& auth);
Json to_json(const SyncConfig& config);
Json to_json(const SyncMessage& message);
Json to_json(const PairingData& data);
Json to_json(const SyncResult& result);
Result<std::string> to_text(const Json& json);

template <class Record>
Result<std::string> to_json_text(const Record& record) {
  return to_text(to_json(record));
}
// Built without a tree: the row texts are most of a snapshot and are escaped once, in place.
Result<std::string> to_json_text(const SnapshotData& snapshot);

// The most parts one change is sent in, and the largest change (its whole message text) that is
// sent in parts at all; a receiver keeps no more of one change than this.
inline constexpr std::uint32_t kMaxParts = 256;
inline constexpr std::size_t kMaxChangeBytes = 48u * 1024 * 1024;

// The message as parts whose JSON bodies are each at most `max_body` bytes, its whole text cut at
// character boundaries; the message itself when it fits. Fails for a larger change than
// kMaxChangeBytes or kMaxParts parts, and for a delete (whose parts a reader of the bare protocol
// would take for the delete itself).
Result<std::vector<SyncMessage>> split_message(const SyncMessage& message, std::size_t max_body);
// The change's own message id of a part ("id#3" gives "id"), checked against its number.
std::optional<std::string> change_id_of(const SyncMessage& part);
// The whole change from its parts in order (all of them, as take from one change). Parts with
// pieces give the change their pieces' text makes; older parts give the first part with the
// payload pieces joined.
Result<SyncMessage> join_parts(const std::vector<SyncMessage>& parts);

// Reading from text (a message body is its bytes as text).
Result<SyncMessage> parse_sync_message(std::string_view body);
Result<PairingData> parse_pairing_data(std::string_view text);
Result<SyncConfig> parse_sync_config(std::string_view text);
Result<SnapshotData> parse_snapshot_data(std::string_view text);

// Reading from an already parsed value, such as the `auth` argument of a command.
Result<NatsAuth> nats_auth_from_json(const Json& json);

// Readers of a nested record at `where`, for composing larger records.
Result<NatsAuth> read_nats_auth(const strict_json::Value& value, const std::string& where);
Result<SnapshotEntities> read_snapshot_entities(const strict_json::Value& value, const std::string& where);

}  // namespace velmora::sync::protocol
