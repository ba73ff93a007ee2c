#include "sync_commands/apply.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <climits>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "base/sql_names.h"
#include "base/time_text.h"
#include "sync_commands/documents.h"
#include "sync/snapshot.h"

namespace velmora::sync_commands {

using sync::protocol::SyncOperation;

namespace {

std::string now_rfc3339() { return time_text::rfc3339(std::chrono::system_clock::now()); }

std::string q(std::string_view identifier) { return sql_names::quote_identifier(identifier); }

using Failure = std::unexpected<ApplyFailure>;
template <class T>
using Applying = std::expected<T, ApplyFailure>;

// Failures of the database itself, as opposed to what a change asks of it.
bool passing_code(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
    case SQLITE_READONLY:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_NOLFS:
      return true;
    default:
      return false;
  }
}

// A failed statement, judged by the connection's error code right after the failure.
Failure db_failure(const ApplyContext& ctx, std::string text) {
  return Failure(ApplyFailure{std::move(text), passing_code(sqlite3_errcode(ctx.db().get()))});
}
// A change that can never be applied, whatever the database.
Failure refused(std::string text) { return Failure(ApplyFailure{std::move(text), false}); }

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

// Undoes a half-applied change: the entity row, what comes with it and its stamp go in together
// or not at all.
class Savepoint {
 public:
  static Result<Savepoint> begin(ApplyContext& ctx) {
    if (auto r = step(ctx, "SAVEPOINT sync_apply"); !r) return fail(r.error());
    return Savepoint(&ctx);
  }
  Savepoint(Savepoint&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint() {
    if (!ctx_) return;
    (void)step(*ctx_, "ROLLBACK TO sync_apply");
    (void)step(*ctx_, "RELEASE sync_apply");
    ctx_->forget_lookups();  // what the change wrote is gone again
  }
  Result<void> release() {
    auto r = step(*ctx_, "RELEASE sync_apply");
    if (r) ctx_ = nullptr;
    return r;
  }

 private:
  explicit Savepoint(ApplyContext* ctx) : ctx_(ctx) {}
  static Result<void> step(ApplyContext& ctx, const std::string& sql) {
    auto stmt = ctx.statements().get(sql);
    if (!stmt) return fail(stmt.error());
    if (auto r = run(**stmt, Json::array()); !r) return fail(r.error());
    return {};
  }
  ApplyContext* ctx_;
};

// Runs a cached statement; the failure carries `prefix`.
Applying<sqlite::Changes> exec_cached(ApplyContext& ctx, const std::string& sql, const Json& values,
                                      const std::string& prefix) {
  auto stmt = ctx.statements().get(sql);
  if (!stmt) return db_failure(ctx, prefix + stmt.error());
  auto r = run(**stmt, values);
  if (!r) return db_failure(ctx, prefix + r.error());
  return *r;
}
Applying<Json> select_cached(ApplyContext& ctx, const std::string& sql, const Json& values,
                             const std::string& prefix) {
  auto stmt = ctx.statements().get(sql);
  if (!stmt) return db_failure(ctx, prefix + stmt.error());
  auto r = query(**stmt, values);
  if (!r) return db_failure(ctx, prefix + r.error());
  return std::move(*r);
}

Result<Json> parse_payload(const std::string& text) {
  auto payload = parse_json_limited(text, kMaxRowDepth);
  if (!payload) return fail("Failed to parse payload: " + payload.error());
  return payload;
}

ApplyOutcome waits_for_row(const std::string& table, const std::string& uuid, const std::string& what) {
  return {ApplyOutcome::Waits, table + " " + uuid, "the " + what + " " + uuid + " is not stored on this device"};
}

// "invoice", "customer", "user" ...: a row kind as texts name it.
std::string kind_of(const std::string& table) {
  return table.ends_with('s') ? table.substr(0, table.size() - 1) : table;
}

// ---- documents and their items

bool carried_by_document(const Json& payload) {
  auto it = payload.find(kInDocumentKey);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// ---- rows from payloads

// The columns and values of one row as a change carries it; the values are bound as texts.
struct RowWrite {
  std::vector<std::string> columns;
  Json values = Json::array();

  Json* value_of(std::string_view column) {
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (columns[i] == column) return &values[i];
    return nullptr;
  }
};

// The local id of the parent row a payload names by its uuid.
Applying<std::optional<std::int64_t>> resolve_parent(ApplyContext& ctx, std::string_view parent_table,
                                                     const std::string& uuid, std::string_view what) {
  auto id = ctx.id_of(std::string(parent_table), uuid);
  if (!id) return db_failure(ctx, "Failed to resolve " + std::string(what) + " UUID: " + id.error());
  return *id;
}

// The row of a payload, or the row it waits for. References travel as the sender's local ids,
// which name other rows here; the parent's uuid beside each one ("_invoice_uuid" beside
// invoice_id, "_customer_uuid" beside customer_id ...) finds the row this device holds for it.
// `given` holds references the caller has already resolved (an item's document).
Applying<std::variant<RowWrite, ApplyOutcome>> row_write(ApplyContext& ctx, const std::string& table,
                                                         const Json& payload, const std::string& entity_uuid,
                                                         const std::map<std::string, std::int64_t>& given = {}) {
  if (auto t = sql_names::validate_table_name(table); !t) return refused(t.error());
  if (!payload.is_object()) return refused("Payload is not an object");
  auto shape = ctx.shape(table);
  if (!shape) return db_failure(ctx, "Failed to upsert entity: " + shape.error());

  std::map<std::string, std::int64_t> resolved = given;  // column -> local id
  for (const auto& [column, parent] : (*shape)->references) {
    if (resolved.contains(column)) continue;
    const std::string key = parent_uuid_key(column);
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) continue;
    auto value = payload.find(column);
    if (value == payload.end() || value->is_null()) continue;  // no reference to map
    auto id = resolve_parent(ctx, parent, it->get<std::string>(), kind_of(parent));
    if (!id) return Failure(id.error());
    if (!*id) return waits_for_row(parent, it->get<std::string>(), kind_of(parent));
    resolved[column] = **id;
  }

  // By name, each with its value: looking a key up again in the object reads it from the start.
  std::vector<std::pair<const std::string*, const Json*>> members;
  members.reserve(payload.size());
  for (auto it = payload.begin(); it != payload.end(); ++it) members.emplace_back(&it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });

  RowWrite row;
  row.columns.reserve(members.size() + given.size() + 1);
  bool has_uuid = false;
  for (const auto& [name, value] : members) {
    const std::string& key = *name;
    if (key == "id" || key == kInDocumentKey || (key == kItemsKey && document_kind(table))) continue;
    if (key.starts_with('_') && (*shape)->references.contains(reference_column(key, **shape))) continue;
    if (key == "_invoice_uuid" || key == "_quote_uuid") continue;
    if (auto c = (*shape)->check_column(key); !c) return refused(c.error());
    const Json& v = *value;
    Json bound = v.is_null() ? Json(nullptr) : Json(value_to_sql_string(v));
    if (auto r = resolved.find(key); r != resolved.end()) bound = std::to_string(r->second);
    if (key == "uuid") {
      has_uuid = true;
      bound = entity_uuid;  // the row is the entity the message names
    }
    row.columns.push_back(key);
    row.values.push_back(std::move(bound));
  }
  for (const auto& [column, id] : given) {
    if (!row.value_of(column)) {
      row.columns.push_back(column);
      row.values.push_back(std::to_string(id));
    }
  }
  if (!has_uuid) {
    row.columns.push_back("uuid");
    row.values.push_back(entity_uuid);
  }
  return row;
}

// What the screens still change on a locked invoice; the rest is the document that was sent.
bool editable_when_locked(std::string_view column) {
  return column == "status" || column == "paid_at" || column == "updated_at" || column == "uuid";
}

// The columns of a row write that a lock fixes, with their values.
RowWrite fixed_by_lock(const RowWrite& row) {
  RowWrite out;
  for (std::size_t i = 0; i < row.columns.size(); ++i) {
    const std::string& c = row.columns[i];
    if (editable_when_locked(c) || c == "locked_at" || c == "pdf_data") continue;
    out.columns.push_back(c);
    out.values.push_back(row.values[i]);
  }
  return out;
}

// Whether the stored invoice holds other values than these (compared as the columns store
// them: "119" equals 119.0); none when it is not here (or, with `only_locked`, not locked).
Applying<std::optional<bool>> invoice_differs(ApplyContext& ctx, const RowWrite& fixed, const std::string& uuid,
                                              bool only_locked) {
  std::string same;
  for (std::size_t i = 0; i < fixed.columns.size(); ++i)
    same += (i ? " AND " : "") + q(fixed.columns[i]) + " IS ?";
  if (same.empty()) same = "1";
  Json values = fixed.values;
  values.push_back(uuid);
  auto rows = select_cached(ctx,
                            "SELECT (" + same + ") AS same FROM invoices WHERE uuid = ?" +
                                (only_locked ? " AND locked_at IS NOT NULL" : "") + " LIMIT 1",
                            values, "Failed to upsert entity: ");
  if (!rows) return Failure(rows.error());
  if (rows->empty()) return std::optional<bool>{};
  return std::optional<bool>((*rows)[0]["same"] != 1);
}

// Updated in place: a replacement would delete the stored row first, and with it (through the
// foreign keys) an invoice's or quote's items, or fail for a customer that documents point to.
// invoices has no unique index on uuid, so an insert could not find the stored row by itself.
// Answers the row's local id.
Applying<std::int64_t> write_row(ApplyContext& ctx, const std::string& table, const RowWrite& row,
                                 const std::string& entity_uuid) {
  const std::string prefix = "Failed to upsert entity: ";
  // The statements of a table and column list are found by the names alone: building and
  // hashing their texts for every row cost more than running them.
  std::string key = table;
  for (const auto& column : row.columns) (key += '\0') += column;
  ApplyContext::RowStatements& statements = ctx.row_statements[key];
  if (!statements.update) {
    std::string update = "UPDATE " + q(table) + " SET ";
    for (std::size_t i = 0; i < row.columns.size(); ++i) {
      if (i) update += ", ";
      const std::string col = q(row.columns[i]);
      if (table == "invoices" && row.columns[i] == "locked_at") {
        update += col + " = COALESCE(" + col + ", ?)";  // nothing unlocks an invoice
      } else if (table == "invoices" && !editable_when_locked(row.columns[i])) {
        // A sent invoice is final: its PDF and everything the PDF shows stay.
        update += col + " = CASE WHEN \"locked_at\" IS NULL THEN ? ELSE " + col + " END";
      } else {
        update += col + " = ?";
      }
    }
    update += " WHERE \"uuid\" = ? RETURNING \"id\"";
    std::string names, marks;
    for (std::size_t i = 0; i < row.columns.size(); ++i) {
      names += (i ? ", " : "") + q(row.columns[i]);
      marks += i ? ", ?" : "?";
    }
    auto update_stmt = ctx.statements().get(update);
    if (!update_stmt) return db_failure(ctx, prefix + update_stmt.error());
    auto insert_stmt = ctx.statements().get("INSERT INTO " + q(table) + " (" + names + ") VALUES (" + marks + ")");
    if (!insert_stmt) return db_failure(ctx, prefix + insert_stmt.error());
    statements = {*update_stmt, *insert_stmt};
  }
  // Bound and read directly: this runs for every row a change brings.
  auto bind_row = [&](Raw& raw) {
    int at = 1;
    for (const Json& v : row.values) {
      if (v.is_string()) raw.text(at, v.get_ref<const std::string&>());
      else if (v.is_null()) sqlite3_bind_null(raw.s, at);
      else raw.text(at, value_to_sql_string(v));
      ++at;
    }
    return at;
  };
  {
    Raw raw(*statements.update);
    raw.text(bind_row(raw), entity_uuid);
    auto found = raw.step();
    if (!found) return db_failure(ctx, prefix + found.error());
    if (*found && raw.is_integer(0)) return raw.integer(0);
  }
  Raw raw(*statements.insert);
  bind_row(raw);
  if (auto done = raw.step(); !done) return db_failure(ctx, prefix + done.error());
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(ctx.db().get()));
}

// ---- document numbers

std::string suffix_of(const std::string& uuid) { return "-" + uuid.substr(0, std::min<std::size_t>(4, uuid.size())); }

// A number with its own document's suffix stands for the number without it.
std::string base_number(const std::string& number, const std::string& uuid) {
  const std::string suffix = suffix_of(uuid);
  if (uuid.size() >= 4 && number.size() > suffix.size() && number.ends_with(suffix))
    return number.substr(0, number.size() - suffix.size());
  return number;
}

struct Holder {
  std::string uuid;
  std::string created_at;  // empty when NULL
  bool locked = false;     // a sent invoice: its number is in the document the customer has
};

// The document created first keeps a number: by created_at, then uuid.
bool created_before(const Holder& a, const Holder& b) {
  return a.created_at != b.created_at ? a.created_at < b.created_at : a.uuid < b.uuid;
}

// Which of two documents with one number keeps it: a locked one before an unlocked one (its
// number is printed in a document already sent), else the one created first.
bool keeps_before(const Holder& a, const Holder& b) {
  if (a.locked != b.locked) return a.locked;
  return created_before(a, b);
}

bool locked_value(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

Holder holder_of(const Json& row) {
  Holder h;
  if (row["uuid"].is_string()) h.uuid = row["uuid"].get<std::string>();
  if (row["created_at"].is_string()) h.created_at = row["created_at"].get<std::string>();
  if (row.contains("locked_at")) h.locked = locked_value(row["locked_at"]);
  return h;
}

// The locked-state column of a numbered table; quotes are never locked.
std::string locked_column(const DocumentKind& kind) { return kind.table == "invoices" ? "locked_at" : "NULL AS locked_at"; }

// Every other document holding `number`: two locked invoices may share one, else there is one.
Applying<std::vector<Holder>> number_holders(ApplyContext& ctx, const DocumentKind& kind, const std::string& number,
                                             const std::string& except_uuid) {
  auto rows = select_cached(ctx,
                            "SELECT uuid, created_at, " + locked_column(kind) + " FROM " + q(kind.table) + " WHERE " +
                                q(kind.number_column) + " = ? AND uuid IS NOT ?",
                            Json::array({number, except_uuid}), "Failed to upsert entity: ");
  if (!rows) return Failure(rows.error());
  std::vector<Holder> out;
  for (const auto& r : *rows) out.push_back(holder_of(r));
  return out;
}

// The first holder that keeps the number before `self`, if any.
const Holder* keeper_before(const std::vector<Holder>& holders, const Holder& self) {
  for (const auto& h : holders)
    if (h.uuid.empty() || keeps_before(h, self)) return &h;
  return nullptr;
}

Applying<void> renumber(ApplyContext& ctx, const DocumentKind& kind, const std::string& uuid,
                        const std::string& number) {
  auto r = exec_cached(ctx, "UPDATE " + q(kind.table) + " SET " + q(kind.number_column) + " = ? WHERE uuid = ?",
                       Json::array({number, uuid}), "Failed to upsert entity: ");
  if (!r) return Failure(r.error());
  ++ctx.conflicts;
  return {};
}

// Two locked invoices that share a number, noted once for the screens to tell the user.
Applying<void> note_shared_number(ApplyContext& ctx, const std::string& number, const Holder& a, const Holder& b) {
  const Holder& first = created_before(a, b) ? a : b;
  const Holder& second = &first == &a ? b : a;
  Json notice{{"number", number}, {"first", first.uuid}, {"second", second.uuid}};
  auto r = exec_cached(ctx,
                       "INSERT OR IGNORE INTO sync_state (key, value, updated_at) VALUES (?, ?, ?)",
                       Json::array({std::string(kSharedNumberKey) + first.uuid + ":" + second.uuid, notice.dump(),
                                    now_rfc3339()}),
                       "Failed to upsert entity: ");
  if (!r) return Failure(r.error());
  return {};
}

// The number a received document is stored under, by the rule of `keeps_before`; the one that
// yields takes its suffix, also when that is the one stored here already. A locked document
// keeps the number it was locked with, as its PDF shows it: locked beside another locked one,
// both keep it, and the user is told.
Applying<std::string> settle_claim(ApplyContext& ctx, const DocumentKind& kind, const Holder& document,
                                   const std::string& claimed) {
  const std::string number = document.locked ? claimed : base_number(claimed, document.uuid);
  auto holders = number_holders(ctx, kind, number, document.uuid);
  if (!holders) return Failure(holders.error());
  if (!document.locked) {
    if (keeper_before(*holders, document)) {
      ++ctx.conflicts;
      return number + suffix_of(document.uuid);
    }
  }
  for (const auto& h : *holders) {
    if (h.locked && document.locked) {
      if (auto r = note_shared_number(ctx, number, h, document); !r) return Failure(r.error());
      continue;
    }
    if (auto r = renumber(ctx, kind, h.uuid, number + suffix_of(h.uuid)); !r) return Failure(r.error());
  }
  return number;
}

// ---- the company record

bool parse_int64(const std::string& text, std::int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// ---- operations

// A document's items as one version carries them: those written, every other item of the
// document removed.
Applying<ApplyOutcome> write_items(ApplyContext& ctx, const DocumentKind& kind, std::int64_t id, const Json& items) {
  const std::string item_table(kind.item_table);
  Json kept = Json::array();
  for (const auto& item : items) {
    const std::string uuid = item["uuid"].get<std::string>();
    auto item_row = row_write(ctx, item_table, item, uuid, {{std::string(kind.parent_column), id}});
    if (!item_row) return Failure(item_row.error());
    if (auto* waits = std::get_if<ApplyOutcome>(&*item_row)) return *waits;
    if (auto written = write_row(ctx, item_table, std::get<RowWrite>(*item_row), uuid); !written)
      return Failure(written.error());
    kept.push_back(uuid);
  }
  ctx.forget_rows(item_table);
  auto removed = exec_cached(ctx,
                             "DELETE FROM " + q(item_table) + " WHERE " + q(kind.parent_column) +
                                 " = ? AND (uuid IS NULL OR uuid NOT IN (SELECT value FROM json_each(?)))",
                             Json::array({id, kept.dump()}), "Failed to upsert entity: ");
  if (!removed) return Failure(removed.error());
  return ApplyOutcome{};
}

// The items a payload carries, checked before anything is written; null when it carries none.
Applying<const Json*> carried_items(const Json& payload) {
  auto it = payload.find(kItemsKey);
  if (it == payload.end()) return nullptr;
  if (!it->is_array()) return refused("Payload field " + std::string(kItemsKey) + " is not a list");
  for (const auto& item : *it) {
    if (!item.is_object() || !item.contains("uuid") || !item["uuid"].is_string())
      return refused("Payload field " + std::string(kItemsKey) + " holds an item without a uuid");
  }
  return &*it;
}

Applying<ApplyOutcome> apply_document(ApplyContext& ctx, const DocumentKind& kind, const Json& payload,
                                      const std::string& entity_uuid) {
  const std::string table(kind.table);
  auto prepared = row_write(ctx, table, payload, entity_uuid);
  if (!prepared) return Failure(prepared.error());
  if (auto* waits = std::get_if<ApplyOutcome>(&*prepared)) return *waits;
  RowWrite& row = std::get<RowWrite>(*prepared);

  // The items come with the version they belong to; they are checked before anything is written.
  auto carried = carried_items(payload);
  if (!carried) return Failure(carried.error());
  const Json* items = *carried;

  if (kind.table == "invoices") {
    // An edit of a sent invoice sets what the screens allow on it and loses the rest.
    auto differs = invoice_differs(ctx, fixed_by_lock(row), entity_uuid, true);
    if (!differs) return Failure(differs.error());
    if (*differs) {
      if (**differs) ++ctx.conflicts;
      if (auto id = write_row(ctx, table, row, entity_uuid); !id) return Failure(id.error());
      return ApplyOutcome{};
    }
  }

  if (Json* number = row.value_of(kind.number_column); number && number->is_string()) {
    Holder self{entity_uuid, payload.contains("created_at") && payload["created_at"].is_string()
                                 ? payload["created_at"].get<std::string>()
                                 : std::string()};
    std::string claimed = number->get<std::string>();
    if (kind.table == "invoices") {
      // Stored locked here, it keeps the number it has, whatever an older copy claims.
      auto stored = select_cached(ctx, "SELECT invoice_number, locked_at FROM invoices WHERE uuid = ? LIMIT 1",
                                  Json::array({entity_uuid}), "Failed to upsert entity: ");
      if (!stored) return Failure(stored.error());
      if (!stored->empty() && locked_value((*stored)[0]["locked_at"]) && (*stored)[0]["invoice_number"].is_string()) {
        self.locked = true;
        claimed = (*stored)[0]["invoice_number"].get<std::string>();
      } else if (auto it = payload.find("locked_at"); it != payload.end()) {
        self.locked = locked_value(*it);
      }
    }
    auto settled = settle_claim(ctx, kind, self, claimed);
    if (!settled) return Failure(settled.error());
    *number = *settled;
  }
  ctx.renumber.insert(table);

  auto id = write_row(ctx, table, row, entity_uuid);
  if (!id) return Failure(id.error());
  if (!items) return ApplyOutcome{};  // a sender that does not carry items leaves them to their own changes
  return write_items(ctx, kind, *id, *items);
}

Applying<ApplyOutcome> apply_upsert(ApplyContext& ctx, const std::string& table, const Json& payload,
                                    const std::string& entity_uuid, const HLC& stamp) {
  if (const DocumentKind* kind = document_kind(table)) return apply_document(ctx, *kind, payload, entity_uuid);
  auto prepared = row_write(ctx, table, payload, entity_uuid);
  if (!prepared) return Failure(prepared.error());
  if (auto* waits = std::get_if<ApplyOutcome>(&*prepared)) return *waits;
  if (table == "company_info") {
    const Json* user = std::get<RowWrite>(*prepared).value_of("user_id");
    std::int64_t user_id = 0;
    if (user && user->is_string() && parse_int64(user->get<std::string>(), user_id)) {
      auto wins = company_record_wins(ctx, user_id, entity_uuid, stamp);
      if (!wins) return Failure(wins.error());
      if (!*wins) return ApplyOutcome{ApplyOutcome::Skipped};
    }
  }
  if (auto id = write_row(ctx, table, std::get<RowWrite>(*prepared), entity_uuid); !id) return Failure(id.error());
  return ApplyOutcome{};
}

// A row that rows here refer to stays; it goes out again just above the delete, so that the
// devices that applied the delete get it back (and with it what waits for it there). Stamped
// just above the delete and no higher, it never overtakes an edit this device has not seen.
Applying<void> refuse_delete(ApplyContext& ctx, const std::string& table, const SyncMessage& message) {
  const std::string prefix = "Failed to delete entity: ";
  auto rows = select_cached(ctx, "SELECT * FROM " + q(table) + " WHERE uuid = ?", Json::array({message.entity_uuid}),
                            prefix);
  if (!rows) return Failure(rows.error());
  if (rows->empty()) return {};
  const HLC stamp = message.hlc.next(ctx.own_device_id());
  if (stamp.wall_time > static_cast<std::uint64_t>(INT64_MAX)) return refused(prefix + "the stamp is out of range");
  auto queued = exec_cached(ctx,
                            "INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, payload, "
                            "hlc_wall_time, hlc_logical, created_at) VALUES (?, ?, ?, 'upsert', ?, ?, ?, ?)",
                            Json::array({std::string(kResendPrefix) + random_uuid(), message.entity_uuid, table, (*rows)[0].dump(),
                                         static_cast<std::int64_t>(stamp.wall_time), stamp.logical,
                                         time_text::iso_millis_now()}),
                            prefix);
  if (!queued) return Failure(queued.error());
  ctx.outbox_empty = false;
  ++ctx.conflicts;
  return {};
}

// Whether the delete went through; false when rows here still refer to the row, or when it is a
// locked invoice, which is final.
Applying<bool> apply_delete(ApplyContext& ctx, const std::string& table, const SyncMessage& message) {
  const std::string prefix = "Failed to delete entity: ";
  if (table == "invoices") {
    auto locked = select_cached(ctx, "SELECT 1 FROM invoices WHERE uuid = ? AND locked_at IS NOT NULL LIMIT 1",
                                Json::array({message.entity_uuid}), prefix);
    if (!locked) return Failure(locked.error());
    if (!locked->empty()) {
      if (auto kept = refuse_delete(ctx, table, message); !kept) return Failure(kept.error());
      return false;
    }
  }
  auto stmt = ctx.statements().get("DELETE FROM " + q(table) + " WHERE uuid = ?");
  if (!stmt) return db_failure(ctx, prefix + stmt.error());
  ctx.forget_rows(table);
  if (const DocumentKind* kind = document_kind(table)) ctx.forget_rows(std::string(kind->item_table));  // cascade
  if (auto r = run(**stmt, Json::array({message.entity_uuid})); !r) {
    if (sqlite3_extended_errcode(ctx.db().get()) != SQLITE_CONSTRAINT_FOREIGNKEY) return db_failure(ctx, prefix + r.error());
    if (auto kept = refuse_delete(ctx, table, message); !kept) return Failure(kept.error());
    return false;
  }
  if (document_kind(table)) ctx.renumber.insert(table);
  return true;
}

// The newest change of the entity still waiting in this device's outbox, stamped as it will be sent.
Applying<std::optional<HLC>> pending_local_stamp(ApplyContext& ctx, std::string_view entity_uuid,
                                                 std::string_view table) {
  const std::string prefix = "Failed to query sync_outbox: ";
  // A device that has sent everything (the usual case while it takes in others' changes) asks
  // once per batch instead of once per change.
  if (ctx.remembering() && !ctx.outbox_known) {
    auto any = ctx.statements().get("SELECT 1 FROM sync_outbox LIMIT 1");
    if (!any) return db_failure(ctx, prefix + any.error());
    Raw raw(**any);
    auto found = raw.step();
    if (!found) return db_failure(ctx, prefix + found.error());
    ctx.outbox_known = true;
    ctx.outbox_empty = !*found;
  }
  if (ctx.remembering() && ctx.outbox_empty) return std::optional<HLC>{};
  auto stmt = ctx.statements().get(
      "SELECT hlc_wall_time, hlc_logical FROM sync_outbox WHERE entity_uuid = ? AND entity_type = ? "
      "AND operation <> 'lock' ORDER BY hlc_wall_time DESC, hlc_logical DESC LIMIT 1");
  if (!stmt) return db_failure(ctx, prefix + stmt.error());
  Raw raw(**stmt);
  raw.text(1, entity_uuid).text(2, table);
  auto row = raw.step();
  if (!row) return db_failure(ctx, prefix + row.error());
  if (!*row) return std::optional<HLC>{};
  HLC stamp;
  if (raw.is_integer(0)) stamp.wall_time = static_cast<std::uint64_t>(raw.integer(0));
  if (raw.is_integer(1)) stamp.logical = static_cast<std::uint32_t>(raw.integer(1));
  stamp.node_id = ctx.own_device_id();
  return std::optional<HLC>(std::move(stamp));
}

// Writes the sent document's fixed columns back. Its number is settled apart, by the number
// rule (take_locked_number).
Applying<void> restore_sent(ApplyContext& ctx, RowWrite sent, const std::string& uuid) {
  const DocumentKind& kind = kDocuments[0];
  for (std::size_t at = 0; at < sent.columns.size(); ++at) {
    if (sent.columns[at] != kind.number_column) continue;
    sent.columns.erase(sent.columns.begin() + static_cast<std::ptrdiff_t>(at));
    sent.values.erase(at);
    break;
  }
  if (sent.columns.empty()) return {};
  std::string sets;
  for (std::size_t i = 0; i < sent.columns.size(); ++i) sets += (i ? ", " : "") + q(sent.columns[i]) + " = ?";
  Json values = sent.values;
  values.push_back(uuid);
  auto r = exec_cached(ctx, "UPDATE invoices SET " + sets + " WHERE uuid = ?", values, "Failed to lock invoice: ");
  if (!r) return Failure(r.error());
  return {};
}

// A locked invoice carries the number its PDF was made with, which another device may have
// stored under a suffix meanwhile: it takes that number back, and an unlocked holder yields.
Applying<void> take_locked_number(ApplyContext& ctx, const std::string& uuid, const std::string& number) {
  const DocumentKind& kind = kDocuments[0];
  auto current = select_cached(ctx, "SELECT invoice_number, created_at, locked_at FROM invoices WHERE uuid = ? LIMIT 1",
                               Json::array({uuid}), "Failed to lock invoice: ");
  if (!current) return Failure(current.error());
  if (current->empty() || (*current)[0]["invoice_number"] == Json(number)) return {};
  Holder self = holder_of((*current)[0]);
  self.uuid = uuid;
  self.locked = true;
  auto settled = settle_claim(ctx, kind, self, number);
  if (!settled) return Failure(settled.error());
  if (auto r = renumber(ctx, kind, uuid, *settled); !r) return r;
  ctx.renumber.insert("invoices");
  return {};
}

// Whether an item change concerns a locked invoice: the one the stored item belongs to, or the
// one the payload names.
Applying<bool> item_of_locked_invoice(ApplyContext& ctx, const std::string& item_uuid, const std::optional<Json>& payload) {
  Json parent = nullptr;
  if (payload && payload->is_object()) {
    auto it = payload->find("_invoice_uuid");
    if (it != payload->end() && it->is_string()) parent = *it;
  }
  auto rows = select_cached(ctx,
                            "SELECT 1 FROM invoices WHERE locked_at IS NOT NULL AND (id = (SELECT invoice_id FROM "
                            "invoice_items WHERE uuid = ?1 LIMIT 1) OR uuid = ?2) LIMIT 1",
                            Json::array({item_uuid, parent}), "Failed to upsert entity: ");
  if (!rows) return Failure(rows.error());
  return !rows->empty();
}

// Whether the lock changed the invoice; the invoice itself must be here first. A lock is final
// and no edit undoes it; of two locks made on two devices the earlier one holds everywhere. The
// lock carries the invoice as it was sent (its row, and from this build its items): where the
// lock takes hold, the invoice becomes that document again, whatever edits came before it.
Applying<std::variant<bool, ApplyOutcome>> lock_invoice(ApplyContext& ctx, const SyncMessage& message) {
  auto payload = message_payload(message);
  if (!payload) return refused(payload.error());
  const std::string prefix = "Failed to lock invoice: ";
  auto stored = select_cached(ctx, "SELECT id FROM invoices WHERE uuid = ? LIMIT 1", Json::array({message.entity_uuid}),
                              prefix);
  if (!stored) return Failure(stored.error());
  // Not here yet, or deleted here before the lock was known: the locking device refuses that
  // delete and sends the invoice out again.
  if (stored->empty()) return waits_for_row("invoices", message.entity_uuid, "invoice");
  if (!payload->is_object()) return false;
  auto locked_at = payload->find("locked_at");
  if (locked_at == payload->end() || !locked_at->is_string()) return false;
  const std::int64_t id = (*stored)[0]["id"].get<std::int64_t>();

  // The document as it was sent: a row payload names its number (a bare lock carries no more).
  std::optional<RowWrite> sent;
  const Json* items = nullptr;
  if (payload->contains("invoice_number")) {
    auto prepared = row_write(ctx, "invoices", *payload, message.entity_uuid);
    if (!prepared) return Failure(prepared.error());
    if (auto* waits = std::get_if<ApplyOutcome>(&*prepared)) return *waits;
    sent = fixed_by_lock(std::get<RowWrite>(*prepared));
    auto carried = carried_items(*payload);
    if (!carried) return Failure(carried.error());
    items = *carried;
  }

  auto savepoint = Savepoint::begin(ctx);
  if (!savepoint) return db_failure(ctx, savepoint.error());
  // The lock carries the invoice's final PDF; a locked invoice without it could not be shown.
  auto pdf = payload->find("pdf_data");
  const bool with_pdf = pdf != payload->end() && pdf->is_string();
  const Json pdf_value = with_pdf ? *pdf : Json(nullptr);
  auto differs = sent ? invoice_differs(ctx, *sent, message.entity_uuid, false) : Applying<std::optional<bool>>();
  if (!differs) return Failure(differs.error());
  auto changed = exec_cached(
      ctx,
      "UPDATE invoices SET locked_at = ?1, pdf_data = COALESCE(?2, pdf_data), updated_at = ?3 WHERE uuid = ?4 AND "
      "(locked_at IS NULL OR locked_at > ?1 OR (locked_at = ?1 AND COALESCE(pdf_data, '') > COALESCE(?2, '')))",
      Json::array({*locked_at, pdf_value, now_rfc3339(), message.entity_uuid}), prefix);
  if (!changed) return Failure(changed.error());
  const bool took_hold = changed->rows_affected > 0;
  if (took_hold && sent && !sent->columns.empty()) {
    if (*differs && **differs) ++ctx.conflicts;  // an edit made beside the lock lost
    if (auto restored = restore_sent(ctx, *sent, message.entity_uuid); !restored) return Failure(restored.error());
  }
  if (took_hold) {
    if (auto number = payload->find("invoice_number"); number != payload->end() && number->is_string()) {
      if (auto r = take_locked_number(ctx, message.entity_uuid, number->get<std::string>()); !r)
        return Failure(r.error());
    }
  }
  if (took_hold && items) {
    auto written = write_items(ctx, kDocuments[0], id, *items);
    if (!written) return Failure(written.error());
    if (written->kind == ApplyOutcome::Waits) return *written;
  }
  if (auto r = savepoint->release(); !r) return db_failure(ctx, prefix + r.error());
  return took_hold;
}

}  // namespace

std::uint64_t ApplyContext::now_ms() const { return sync::hlc::unix_millis(std::chrono::system_clock::now()); }

Result<const TableShape*> ApplyContext::shape(const std::string& table) {
  if (auto it = shapes_.find(table); it != shapes_.end()) return &it->second;
  auto shape = table_shape(db_, table);
  if (!shape) return fail(shape.error());
  return &shapes_.emplace(table, std::move(*shape)).first->second;
}

void ApplyContext::forget_lookups() {
  waiting_tally.reset();
  parts_tally.reset();
  outbox_known = false;
  outbox_empty = false;
  uuids_.clear();
  ids_.clear();
  stamps_.clear();
}

void ApplyContext::forget_rows(const std::string& table) {
  ids_.erase(table);
  std::erase_if(uuids_, [&](const auto& entry) { return entry.first.first == table; });
}

Result<std::optional<std::string>> ApplyContext::uuid_of(const std::string& table, std::int64_t id) {
  if (auto it = uuids_.find({table, id}); remember_ && it != uuids_.end()) return std::optional<std::string>(it->second);
  auto stmt = statements_.get("SELECT uuid FROM " + q(table) + " WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  Raw raw(**stmt);
  raw.integer(1, id);
  auto found = raw.step();
  if (!found) return fail(found.error());
  if (!*found || !raw.is_text(0)) return std::optional<std::string>{};
  std::string uuid = raw.text(0);
  if (remember_) uuids_.emplace(std::pair(table, id), uuid);
  return std::optional<std::string>(std::move(uuid));
}

Result<std::optional<std::int64_t>> ApplyContext::id_of(const std::string& table, const std::string& uuid) {
  if (auto known = ids_.find(table); remember_ && known != ids_.end()) {
    if (auto it = known->second.find(uuid); it != known->second.end()) return std::optional<std::int64_t>(it->second);
  }
  auto stmt = statements_.get("SELECT id FROM " + q(table) + " WHERE uuid = ? LIMIT 1");
  if (!stmt) return fail(stmt.error());
  Raw raw(**stmt);
  raw.text(1, uuid);
  auto found = raw.step();
  if (!found) return fail(found.error());
  if (!*found) return std::optional<std::int64_t>{};
  if (!raw.is_integer(0)) return fail("the stored id is not an integer");
  if (remember_) ids_[table].emplace(uuid, raw.integer(0));
  return std::optional<std::int64_t>(raw.integer(0));
}

Result<std::optional<RecordedStamp>> recorded_stamp(ApplyContext& ctx, std::string_view entity_uuid,
                                                    std::string_view table) {
  std::pair<std::string, std::string> key{std::string(table), std::string(entity_uuid)};
  if (auto it = ctx.stamps_.find(key); ctx.remember_ && it != ctx.stamps_.end()) return it->second;
  const std::string prefix = "Failed to query sync_metadata: ";
  auto stmt = ctx.statements().get(
      "SELECT hlc_wall_time, hlc_logical, hlc_node_id, updated_at FROM sync_metadata "
      "WHERE entity_uuid = ? AND entity_type = ?");
  if (!stmt) return fail(prefix + stmt.error());
  Raw raw(**stmt);
  raw.text(1, entity_uuid).text(2, table);
  auto row = raw.step();
  if (!row) return fail(prefix + row.error());
  std::optional<RecordedStamp> out;
  if (*row) {
    if (!raw.is_integer(0) || !raw.is_integer(1) || !raw.is_text(2))
      return fail(prefix + "the stored stamp of " + std::string(entity_uuid) + " is not readable");
    RecordedStamp stored;
    stored.stamp.wall_time = static_cast<std::uint64_t>(raw.integer(0));
    stored.stamp.logical = static_cast<std::uint32_t>(raw.integer(1));
    stored.stamp.node_id = raw.text(2);
    if (raw.is_text(3)) stored.recorded_at_ms = parse_utc_millis(raw.text(3));
    if (stored.stamp.wall_time <= ctx.now_ms() + kMaxClockLeadMs) out = std::move(stored);
  }
  if (ctx.remember_) ctx.stamps_.emplace(std::move(key), out);
  return out;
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
  // Only stamps near this device's clock are recorded, so the signed column holds them.
  raw.integer(3, stamp.wall_time > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                        : static_cast<std::int64_t>(stamp.wall_time));
  raw.integer(4, stamp.logical).text(5, stamp.node_id).text(6, checksum).text(7, now).text(8, now);
  std::pair<std::string, std::string> key{std::string(table), std::string(entity_uuid)};
  if (auto r = raw.step(); !r) {
    ctx.stamps_.erase(key);
    return fail(prefix + r.error());
  }
  std::optional<RecordedStamp> recorded;
  if (stamp.wall_time <= ctx.now_ms() + kMaxClockLeadMs) recorded = RecordedStamp{stamp, parse_utc_millis(now)};
  if (ctx.remember_) ctx.stamps_.insert_or_assign(std::move(key), std::move(recorded));
  return {};
}

std::expected<ApplyOutcome, ApplyFailure> apply_sync_message(ApplyContext& ctx, const SyncMessage& message) {
  auto validated = sql_names::validate_table_name(message.entity_type.table_name());
  if (!validated) return refused(validated.error());
  const std::string& table = *validated;

  if (message.hlc.wall_time > ctx.now_ms() + kMaxClockLeadMs) {
    const std::uint64_t ahead = (message.hlc.wall_time - ctx.now_ms()) / 1000;
    return ApplyOutcome{ApplyOutcome::Waits, "clock",
                        "the change of " + kind_of(table) + " " + message.entity_uuid + " is stamped " +
                            std::to_string(ahead) + " s ahead of this device's clock"};
  }

  // An item change that its document carries is the document's business.
  std::optional<Json> payload;
  if (is_item_table(table) && message.operation != SyncOperation::Lock) {
    auto parsed = message_payload(message);
    if (parsed && carried_by_document(*parsed)) return ApplyOutcome{ApplyOutcome::Skipped};
    if (parsed) payload = std::move(*parsed);
  }

  // A lock stands beside the edits: it changes no field but the lock's own, carries no stamp of
  // the entity and is never overtaken by an edit.
  if (message.operation == SyncOperation::Lock) {
    if (table != "invoices") return ApplyOutcome{ApplyOutcome::Skipped};  // only invoices are locked
    auto locked = lock_invoice(ctx, message);
    if (!locked) return Failure(locked.error());
    if (auto* waits = std::get_if<ApplyOutcome>(&*locked)) return *waits;
    return ApplyOutcome{std::get<bool>(*locked) ? ApplyOutcome::Applied : ApplyOutcome::Skipped};
  }

  auto recorded = recorded_stamp(ctx, message.entity_uuid, table);
  if (!recorded) return db_failure(ctx, recorded.error());
  bool newer = !*recorded || message.hlc > (*recorded)->stamp;
  if (newer) {
    // A local change not yet sent that is newer will win everywhere once it is published.
    auto pending = pending_local_stamp(ctx, message.entity_uuid, table);
    if (!pending) return Failure(pending.error());
    if (*pending && !(message.hlc > **pending)) newer = false;
  }
  if (!newer) return ApplyOutcome{ApplyOutcome::Skipped};
  if (table == "invoice_items") {
    // The items of a sent invoice are those it was sent with: an edit of them loses.
    auto locked = item_of_locked_invoice(ctx, message.entity_uuid, payload);
    if (!locked) return Failure(locked.error());
    if (*locked) {
      ++ctx.conflicts;
      return ApplyOutcome{ApplyOutcome::Skipped};
    }
  }

  auto savepoint = Savepoint::begin(ctx);
  if (!savepoint) return db_failure(ctx, savepoint.error());
  bool deleted = true;
  if (message.operation == SyncOperation::Upsert) {
    if (!payload) {
      auto parsed = message_payload(message);
      if (!parsed) return refused(parsed.error());
      payload = std::move(*parsed);
    }
    auto done = apply_upsert(ctx, table, *payload, message.entity_uuid, message.hlc);
    if (!done) return Failure(done.error());
    if (done->kind == ApplyOutcome::Waits) return *done;
    if (done->kind == ApplyOutcome::Skipped) deleted = false;  // lost to the user's newer company record
  } else {
    auto done = apply_delete(ctx, table, message);
    if (!done) return Failure(done.error());
    deleted = *done;
  }
  if (auto r = record_stamp(ctx, message.entity_uuid, table, message.hlc, message.checksum); !r)
    return db_failure(ctx, r.error());
  if (auto r = savepoint->release(); !r) return db_failure(ctx, "Failed to update sync_metadata: " + r.error());
  return ApplyOutcome{deleted ? ApplyOutcome::Applied : ApplyOutcome::Skipped};
}

std::expected<std::string, ApplyFailure> claim_document_number(ApplyContext& ctx, const std::string& table,
                                                               const std::string& uuid, const std::string& created_at,
                                                               bool locked, const std::string& claimed) {
  const DocumentKind* kind = document_kind(table);
  if (!kind) return claimed;
  ctx.renumber.insert(table);
  return settle_claim(ctx, *kind, Holder{uuid, created_at, locked && kind->table == "invoices"}, claimed);
}

Result<HLC> company_record_stamp(ApplyContext& ctx, const std::string& uuid, const std::optional<std::string>& updated_at) {
  auto pending = pending_local_stamp(ctx, uuid, "company_info");
  if (!pending) return fail(pending.error().text);
  auto recorded = recorded_stamp(ctx, uuid, "company_info");
  if (!recorded) return fail(recorded.error());
  std::optional<HLC> best = *pending;
  if (*recorded && (!best || (*recorded)->stamp > *best)) best = (*recorded)->stamp;
  if (best) return *best;
  // Saved here and never sent, by a build that did not queue it: as old as its last save.
  std::uint64_t at = 0;
  if (updated_at) at = parse_utc_millis(*updated_at).value_or(0);
  return HLC{at, 0, ""};
}

std::expected<bool, ApplyFailure> company_record_wins(ApplyContext& ctx, std::int64_t user_id, const std::string& uuid,
                                                      const HLC& stamp) {
  const std::string prefix = "Failed to upsert entity: ";
  auto others = select_cached(ctx, "SELECT uuid, updated_at FROM company_info WHERE user_id = ? AND uuid IS NOT ?",
                              Json::array({user_id, uuid}), prefix);
  if (!others) return Failure(others.error());
  for (const auto& other : *others) {
    const std::string other_uuid = other["uuid"].is_string() ? other["uuid"].get<std::string>() : std::string();
    std::optional<std::string> updated;
    if (other["updated_at"].is_string()) updated = other["updated_at"].get<std::string>();
    auto other_stamp = company_record_stamp(ctx, other_uuid, updated);
    if (!other_stamp) return db_failure(ctx, prefix + other_stamp.error());
    const bool wins = stamp > *other_stamp || (!(*other_stamp > stamp) && uuid > other_uuid);
    if (!wins) return false;
  }
  if (!others->empty()) {
    auto removed = exec_cached(ctx, "DELETE FROM company_info WHERE user_id = ? AND uuid IS NOT ?",
                               Json::array({user_id, uuid}), prefix);
    if (!removed) return Failure(removed.error());
    ctx.forget_rows("company_info");
    ++ctx.conflicts;
  }
  return true;
}

std::string suffixed_documents_query(const std::string& table) {
  const DocumentKind* kind = document_kind(table);
  if (!kind) return {};
  const std::string number = q(kind->number_column);
  // Written as the partial indexes of migration 32 are, so that SQLite reads only their rows.
  return "SELECT uuid, created_at, " + locked_column(*kind) + ", " + number + " AS number FROM " + q(kind->table) +
         " WHERE length(uuid) >= 4 AND length(" +
         number + ") > 5 AND substr(" + number + ", -5) = '-' || substr(uuid, 1, 4) ORDER BY COALESCE(created_at, ''), uuid";
}

std::expected<void, ApplyFailure> settle_numbers(ApplyContext& ctx, const std::string& table) {
  const DocumentKind* kind = document_kind(table);
  if (!kind) return {};
  // The documents that carry their own suffix, the earliest first: each takes its number back when
  // it is free or held by a document created after it.
  auto suffixed = select_cached(ctx, suffixed_documents_query(table), Json::array(), "Failed to upsert entity: ");
  if (!suffixed) return Failure(suffixed.error());
  for (const auto& row : *suffixed) {
    Holder self = holder_of(row);
    if (self.locked) continue;  // its number is in its PDF
    const std::string base = base_number(row["number"].get<std::string>(), self.uuid);
    auto holders = number_holders(ctx, *kind, base, self.uuid);
    if (!holders) return Failure(holders.error());
    if (keeper_before(*holders, self)) continue;
    for (const auto& h : *holders) {
      if (auto r = renumber(ctx, *kind, h.uuid, base + suffix_of(h.uuid)); !r) return r;
    }
    if (auto r = renumber(ctx, *kind, self.uuid, base); !r) return r;
  }
  return {};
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

Result<Json> message_payload(const SyncMessage& message) {
  auto payload = parse_payload(message.encrypted_payload);
  if (!payload) return payload;
  if (payload->is_object() && message.additions.is_object()) {
    // Only this build's own members: the row's columns come from the row.
    for (const auto& [key, value] : message.additions.items())
      if (key.starts_with('_')) (*payload)[key] = value;
  }
  return payload;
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
