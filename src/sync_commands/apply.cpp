#include "sync_commands/apply.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <charconv>
#include <chrono>
#include <vector>

#include "crypto/identifiers.h"
#include "sync/snapshot.h"

namespace velmora::sync_commands {

using sync::protocol::SyncOperation;

namespace {

std::string now_rfc3339() { return sync::snapshot::rfc3339_utc(std::chrono::system_clock::now()); }

std::string q(std::string_view identifier) { return crypto::quote_identifier(identifier); }

// The statements that run several times for every message bind and read without JSON values.
struct Raw {
  sqlite3_stmt* s;
  explicit Raw(sqlite::Statement& stmt) : s(stmt.get()) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  ~Raw() { sqlite3_reset(s); }
  Raw& text(int i, std::string_view v) {
    sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  Raw& integer(int i, std::int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  // True for a row, false when done.
  Result<bool> step() {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite3_errmsg(sqlite3_db_handle(s)));
  }
  bool is_integer(int i) const { return sqlite3_column_type(s, i) == SQLITE_INTEGER; }
  bool is_text(int i) const { return sqlite3_column_type(s, i) == SQLITE_TEXT; }
  std::int64_t integer(int i) const { return sqlite3_column_int64(s, i); }
  std::string text(int i) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  }
};

// Undoes a half-applied change: the entity row and its stamp go in together or not at all.
class Savepoint {
 public:
  static Result<Savepoint> begin(StatementCache& statements) {
    if (auto r = step(statements, "SAVEPOINT sync_apply"); !r) return fail(r.error());
    return Savepoint(&statements);
  }
  Savepoint(Savepoint&& o) noexcept : statements_(std::exchange(o.statements_, nullptr)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint() {
    if (!statements_) return;
    (void)step(*statements_, "ROLLBACK TO sync_apply");
    (void)step(*statements_, "RELEASE sync_apply");
  }
  Result<void> release() {
    auto r = step(*statements_, "RELEASE sync_apply");
    if (r) statements_ = nullptr;
    return r;
  }

 private:
  explicit Savepoint(StatementCache* statements) : statements_(statements) {}
  static Result<void> step(StatementCache& statements, const std::string& sql) {
    auto stmt = statements.get(sql);
    if (!stmt) return fail(stmt.error());
    if (auto r = run(**stmt, Json::array()); !r) return fail(r.error());
    return {};
  }
  StatementCache* statements_;
};

Result<Json> parse_payload(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to parse payload: ") + e.what());
  }
}

// The local id of the parent row a payload names by its uuid.
Result<std::optional<std::int64_t>> resolve_parent(ApplyContext& ctx, std::string_view parent_table,
                                                   const std::string& uuid, std::string_view what) {
  const std::string prefix = "Failed to resolve " + std::string(what) + " UUID: ";
  auto stmt = ctx.statements().get("SELECT id FROM " + q(parent_table) + " WHERE uuid = ? LIMIT 1");
  if (!stmt) return fail(prefix + stmt.error());
  auto rows = query(**stmt, Json::array({uuid}));
  if (!rows) return fail(prefix + rows.error());
  if (rows->empty()) return std::optional<std::int64_t>{};
  const Json& id = (*rows)[0]["id"];
  if (!id.is_number_integer()) return fail(prefix + "the stored id is not an integer");
  return std::optional<std::int64_t>(id.get<std::int64_t>());
}

Result<void> apply_upsert(ApplyContext& ctx, const std::string& table, const Json& payload,
                          const std::string& entity_uuid) {
  if (auto t = crypto::validate_table_name(table); !t) return fail(t.error());
  if (!payload.is_object()) return fail("Payload is not an object");
  auto shape = ctx.shape(table);
  if (!shape) return fail("Failed to upsert entity: " + shape.error());

  // References travel as the sender's local ids, which name other rows here; the parent's uuid
  // beside each one ("_invoice_uuid" beside invoice_id, "_customer_uuid" beside customer_id ...)
  // finds the row this device holds for it.
  std::map<std::string, std::int64_t> resolved;  // column -> local id
  for (const auto& [column, parent] : (*shape)->references) {
    const std::string key = parent_uuid_key(column);
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) continue;
    // "invoice", "customer", "user" ...: the row kind as the error texts name it.
    const std::string what = parent.ends_with('s') ? parent.substr(0, parent.size() - 1) : parent;
    auto id = resolve_parent(ctx, parent, it->get<std::string>(), what);
    if (!id) return fail(id.error());
    auto value = payload.find(column);
    if (value == payload.end() || value->is_null()) continue;  // no reference to map
    if (!*id)
      return fail("Failed to upsert entity: the " + what + " " + it->get<std::string>() + " is not stored on this device");
    resolved[column] = **id;
  }

  std::vector<std::string> keys;
  keys.reserve(payload.size());
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());

  std::vector<std::string> columns;
  Json values = Json::array();
  bool has_uuid = false;
  for (const auto& key : keys) {
    if (key == "_invoice_uuid" || key == "_quote_uuid" || key == "id") continue;
    if (key.starts_with('_') && (*shape)->references.contains(reference_column(key, **shape))) continue;
    if (auto c = (*shape)->check_column(key); !c) return fail(c.error());
    const Json& v = payload[key];
    Json bound = v.is_null() ? Json(nullptr) : Json(value_to_sql_string(v));
    if (auto r = resolved.find(key); r != resolved.end()) bound = std::to_string(r->second);
    if (key == "uuid") {
      has_uuid = true;
      bound = entity_uuid;  // the row is the entity the message names
    }
    columns.push_back(key);
    values.push_back(std::move(bound));
  }
  if (!has_uuid) {
    columns.push_back("uuid");
    values.push_back(entity_uuid);
  }

  // Updated in place: a replacement would delete the stored row first, and with it (through the
  // foreign keys) an invoice's or quote's items, or fail for a customer that documents point to.
  // invoices has no unique index on uuid, so an insert could not find the stored row by itself.
  const std::string prefix = "Failed to upsert entity: ";
  std::string update = "UPDATE " + q(table) + " SET ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) update += ", ";
    const std::string col = q(columns[i]);
    if (table == "invoices" && columns[i] == "locked_at") {
      update += col + " = COALESCE(" + col + ", ?)";  // nothing unlocks an invoice
    } else if (table == "invoices" && columns[i] == "pdf_data") {
      update += col + " = CASE WHEN \"locked_at\" IS NULL THEN ? ELSE " + col + " END";  // its final PDF stays
    } else {
      update += col + " = ?";
    }
  }
  update += " WHERE \"uuid\" = ?";
  Json update_values = values;
  update_values.push_back(entity_uuid);
  auto stmt = ctx.statements().get(update);
  if (!stmt) return fail(prefix + stmt.error());
  auto changed = run(**stmt, update_values);
  if (!changed) return fail(prefix + changed.error());
  if (changed->rows_affected > 0) return {};

  std::string names, marks;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    names += (i ? ", " : "") + q(columns[i]);
    marks += i ? ", ?" : "?";
  }
  stmt = ctx.statements().get("INSERT INTO " + q(table) + " (" + names + ") VALUES (" + marks + ")");
  if (!stmt) return fail(prefix + stmt.error());
  if (auto inserted = run(**stmt, values); !inserted) return fail(prefix + inserted.error());
  return {};
}

// The newest change of the entity still waiting in this device's outbox, stamped as it will be sent.
Result<std::optional<HLC>> pending_local_stamp(ApplyContext& ctx, std::string_view entity_uuid, std::string_view table) {
  const std::string prefix = "Failed to query sync_outbox: ";
  auto stmt = ctx.statements().get(
      "SELECT hlc_wall_time, hlc_logical FROM sync_outbox WHERE entity_uuid = ? AND entity_type = ? "
      "ORDER BY hlc_wall_time DESC, hlc_logical DESC LIMIT 1");
  if (!stmt) return fail(prefix + stmt.error());
  Raw raw(**stmt);
  raw.text(1, entity_uuid).text(2, table);
  auto row = raw.step();
  if (!row) return fail(prefix + row.error());
  if (!*row) return std::optional<HLC>{};
  HLC stamp;
  if (raw.is_integer(0)) stamp.wall_time = static_cast<std::uint64_t>(raw.integer(0));
  if (raw.is_integer(1)) stamp.logical = static_cast<std::uint32_t>(raw.integer(1));
  stamp.node_id = ctx.own_device_id();
  return std::optional<HLC>(std::move(stamp));
}

Result<bool> lock_invoice(ApplyContext& ctx, const SyncMessage& message) {
  auto payload = parse_payload(message.encrypted_payload);
  if (!payload) return fail(payload.error());
  if (!payload->is_object()) return false;
  auto locked_at = payload->find("locked_at");
  if (locked_at == payload->end() || !locked_at->is_string()) return false;
  // The lock carries the invoice's final PDF; a locked invoice without it could not be shown.
  auto pdf = payload->find("pdf_data");
  bool with_pdf = pdf != payload->end() && pdf->is_string();
  const std::string prefix = "Failed to lock invoice: ";
  auto stmt = ctx.statements().get(
      with_pdf ? "UPDATE invoices SET locked_at = ?, pdf_data = ?, updated_at = ? WHERE uuid = ? AND locked_at IS NULL"
               : "UPDATE invoices SET locked_at = ?, updated_at = ? WHERE uuid = ? AND locked_at IS NULL");
  if (!stmt) return fail(prefix + stmt.error());
  Json values = Json::array({*locked_at});
  if (with_pdf) values.push_back(*pdf);
  values.push_back(now_rfc3339());
  values.push_back(message.entity_uuid);
  auto changed = run(**stmt, values);
  if (!changed) return fail(prefix + changed.error());
  return changed->rows_affected > 0;
}

}  // namespace

Result<const TableShape*> ApplyContext::shape(const std::string& table) {
  if (auto it = shapes_.find(table); it != shapes_.end()) return &it->second;
  auto shape = table_shape(db_, table);
  if (!shape) return fail(shape.error());
  return &shapes_.emplace(table, std::move(*shape)).first->second;
}

Result<std::optional<RecordedStamp>> recorded_stamp(ApplyContext& ctx, std::string_view entity_uuid,
                                                    std::string_view table) {
  const std::string prefix = "Failed to query sync_metadata: ";
  auto stmt = ctx.statements().get(
      "SELECT hlc_wall_time, hlc_logical, hlc_node_id, updated_at FROM sync_metadata "
      "WHERE entity_uuid = ? AND entity_type = ?");
  if (!stmt) return fail(prefix + stmt.error());
  Raw raw(**stmt);
  raw.text(1, entity_uuid).text(2, table);
  auto row = raw.step();
  if (!row) return fail(prefix + row.error());
  if (!*row) return std::optional<RecordedStamp>{};
  if (!raw.is_integer(0) || !raw.is_integer(1) || !raw.is_text(2))
    return fail(prefix + "the stored stamp of " + std::string(entity_uuid) + " is not readable");
  RecordedStamp out;
  out.stamp.wall_time = static_cast<std::uint64_t>(raw.integer(0));
  out.stamp.logical = static_cast<std::uint32_t>(raw.integer(1));
  out.stamp.node_id = raw.text(2);
  if (raw.is_text(3)) out.recorded_at_ms = parse_utc_millis(raw.text(3));
  return std::optional<RecordedStamp>(std::move(out));
}

Result<void> record_stamp(ApplyContext& ctx, std::string_view entity_uuid, std::string_view table, const HLC& stamp,
                          std::string_view checksum) {
  const std::string prefix = "Failed to update sync_metadata: ";
  auto stmt = ctx.statements().get(
      "INSERT OR REPLACE INTO sync_metadata (entity_uuid, entity_type, hlc_wall_time, hlc_logical, hlc_node_id, "
      "checksum, is_synced, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)");
  if (!stmt) return fail(prefix + stmt.error());
  const std::string now = now_rfc3339();
  Raw raw(**stmt);
  raw.text(1, entity_uuid).text(2, table);
  // A wall time beyond the signed range cannot be stored as an integer; it is clamped.
  raw.integer(3, stamp.wall_time > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                        : static_cast<std::int64_t>(stamp.wall_time));
  raw.integer(4, stamp.logical).text(5, stamp.node_id).text(6, checksum).text(7, now).text(8, now);
  if (auto r = raw.step(); !r) return fail(prefix + r.error());
  return {};
}

Result<bool> apply_sync_message(ApplyContext& ctx, const SyncMessage& message) {
  auto table = crypto::validate_table_name(message.entity_type.table_name());
  if (!table) return fail(table.error());

  auto recorded = recorded_stamp(ctx, message.entity_uuid, *table);
  if (!recorded) return fail(recorded.error());
  bool newer = !*recorded || message.hlc > (*recorded)->stamp;
  if (newer) {
    // A local change not yet sent that is newer will win everywhere once it is published.
    auto pending = pending_local_stamp(ctx, message.entity_uuid, *table);
    if (!pending) return fail(pending.error());
    if (*pending && !(message.hlc > **pending)) newer = false;
  }
  const bool is_lock = message.operation == SyncOperation::Lock && *table == "invoices";
  // A lock is final: it takes effect even behind a newer edit made before the sender knew of it.
  if (!newer && !is_lock) return false;

  auto savepoint = Savepoint::begin(ctx.statements());
  if (!savepoint) return fail(savepoint.error());
  bool changed = true;
  switch (message.operation) {
    case SyncOperation::Upsert: {
      auto payload = parse_payload(message.encrypted_payload);
      if (!payload) return fail(payload.error());
      if (auto r = apply_upsert(ctx, *table, *payload, message.entity_uuid); !r) return fail(r.error());
      break;
    }
    case SyncOperation::Delete: {
      auto stmt = ctx.statements().get("DELETE FROM " + q(*table) + " WHERE uuid = ?");
      if (!stmt) return fail("Failed to delete entity: " + stmt.error());
      if (auto r = run(**stmt, Json::array({message.entity_uuid})); !r) return fail("Failed to delete entity: " + r.error());
      break;
    }
    case SyncOperation::Lock: {
      if (!is_lock) break;  // only invoices are locked
      auto locked = lock_invoice(ctx, message);
      if (!locked) return fail(locked.error());
      changed = *locked;
      break;
    }
  }
  if (newer) {
    if (auto r = record_stamp(ctx, message.entity_uuid, *table, message.hlc, message.checksum); !r) return fail(r.error());
  }
  if (auto r = savepoint->release(); !r) return fail("Failed to update sync_metadata: " + r.error());
  return newer || changed;
}

std::string parent_uuid_key(std::string_view column) {
  std::string_view stem = column.ends_with("_id") ? column.substr(0, column.size() - 3) : column;
  return "_" + std::string(stem) + "_uuid";
}

std::string reference_column(std::string_view key, const TableShape& shape) {
  for (const auto& [column, parent] : shape.references)
    if (parent_uuid_key(column) == key) return column;
  return {};
}

Result<std::string> with_parent_uuids(ApplyContext& ctx, const std::string& table, const std::string& payload) {
  auto shape = ctx.shape(table);
  if (!shape) return fail(shape.error());
  if ((*shape)->references.empty()) return payload;
  Json row = Json::parse(payload, nullptr, false);
  if (!row.is_object()) return payload;  // the receiver reports it
  bool added = false;
  for (const auto& [column, parent] : (*shape)->references) {
    auto value = row.find(column);
    const std::string key = parent_uuid_key(column);
    if (value == row.end() || !value->is_number_integer() || row.contains(key)) continue;
    auto stmt = ctx.statements().get("SELECT uuid FROM " + q(parent) + " WHERE id = ?");
    if (!stmt) return fail(stmt.error());
    Raw raw(**stmt);
    raw.integer(1, value->get<std::int64_t>());
    auto found = raw.step();
    if (!found) return fail(found.error());
    if (!*found || !raw.is_text(0)) continue;
    row[key] = raw.text(0);
    added = true;
  }
  return added ? row.dump() : payload;
}

std::string value_to_sql_string(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? "1" : "0";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<double>());
      return ec == std::errc() ? std::string(buf, end) : value.dump();
    }
    case Json::value_t::string:
      return value.get<std::string>();
    default:
      return value.dump();
  }
}

std::optional<std::uint64_t> parse_utc_millis(std::string_view s) {
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    if (at + len > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::size_t i = 19;
  int millis = 0;
  if (i < s.size() && s[i] == '.') {
    int digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
      if (digits < 3) millis = millis * 10 + (s[i] - '0');
    if (digits == 0) return std::nullopt;
    for (; digits < 3; ++digits) millis *= 10;
  }
  long offset_minutes = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    auto oh = number(i + 1, 2), om = number(i + 4, 2);
    if (!oh || !om) return std::nullopt;
    offset_minutes = (*oh * 60 + *om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  auto t = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + milliseconds(millis) -
           minutes(offset_minutes);
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace velmora::sync_commands
