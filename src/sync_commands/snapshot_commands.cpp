// Whole data sets as one text: export every row of the nine entity tables, import them elsewhere.
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "base/sql_names.h"
#include "base/time_text.h"
#include "sync/snapshot.h"
#include "sync_commands/apply.h"
#include "sync_commands/db.h"
#include "sync_commands/device_clock.h"
#include "sync_commands/inbox.h"
#include "sync_commands/locked_invoices.h"
#include "sync_commands/engine.h"
#include "sync_commands/file_bound.h"
#include "sync_commands/snapshot_rows.h"
#include "sync_commands/state.h"

namespace velmora::sync_commands {

using sync::protocol::EntityType;

namespace {

std::string q(std::string_view identifier) { return sql_names::quote_identifier(identifier); }

using sync::protocol::SnapshotData;
using sync::protocol::SnapshotStamp;
using sync::protocol::SyncOperation;

using EntityKey = std::pair<std::string, std::string>;  // table, uuid

// The device id that this device's own changes are stamped with.
std::string own_device_id() {
  if (auto config = copy_config()) return config->device_id;
  return get_device_id();
}

// ---- export

// The stamp this device holds for every entity: the one recorded for its last applied or sent
// change, or that of a change of it still in the outbox when that is newer.
Result<std::vector<SnapshotStamp>> export_stamps(const sqlite::Database& db) {
  std::map<EntityKey, HLC> stamps;
  auto keep = [&](std::string table, std::string uuid, HLC stamp) {
    if (!EntityType::from_str(table) || uuid.empty()) return;
    auto [at, fresh] = stamps.try_emplace({std::move(table), std::move(uuid)}, stamp);
    if (!fresh && stamp > at->second) at->second = std::move(stamp);
  };
  auto integer = [](const Json& v) { return v.is_number_integer() && v.get<std::int64_t>() > 0 ? v.get<std::uint64_t>() : 0; };
  auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  auto recorded = db.select("SELECT entity_type, entity_uuid, hlc_wall_time, hlc_logical, hlc_node_id FROM sync_metadata");
  if (!recorded) return fail("Failed to query sync_metadata: " + recorded.error());
  for (const auto& r : *recorded)
    keep(text(r["entity_type"]), text(r["entity_uuid"]),
         HLC{integer(r["hlc_wall_time"]), static_cast<std::uint32_t>(integer(r["hlc_logical"])), text(r["hlc_node_id"])});
  // A lock carries no edit of its own.
  auto pending = db.select(
      "SELECT entity_type, entity_uuid, hlc_wall_time, hlc_logical FROM sync_outbox WHERE operation <> 'lock'");
  if (!pending) return fail("Failed to query sync_outbox: " + pending.error());
  const std::string own = own_device_id();
  for (const auto& r : *pending)
    keep(text(r["entity_type"]), text(r["entity_uuid"]),
         HLC{integer(r["hlc_wall_time"]), static_cast<std::uint32_t>(integer(r["hlc_logical"])), own});
  std::vector<SnapshotStamp> out;
  out.reserve(stamps.size());
  for (auto& [key, stamp] : stamps) out.push_back({key.first, key.second, std::move(stamp)});
  return out;
}

// The stamp of the lock of every locked invoice: the one kept when the lock was sent or taken in
// (locked_invoices.h), that of the lock still in the outbox, or for a lock older than both the
// invoice's own stamp.
Result<std::vector<SnapshotStamp>> export_lock_stamps(const sqlite::Database& db, const std::vector<SnapshotStamp>& stamps) {
  auto locked = db.select(
      "SELECT i.uuid AS uuid, s.value AS kept, o.hlc_wall_time AS wall, o.hlc_logical AS logical FROM invoices i "
      "LEFT JOIN sync_state s ON s.key = 'lock_stamp:' || i.uuid "
      "LEFT JOIN sync_outbox o ON o.id = (SELECT MIN(id) FROM sync_outbox WHERE entity_type = 'invoices' AND "
      "entity_uuid = i.uuid AND operation = 'lock') "
      "WHERE i.locked_at IS NOT NULL AND i.uuid IS NOT NULL AND i.uuid <> ''");
  if (!locked) return fail("Failed to query invoices: " + locked.error());
  std::map<std::string, HLC> entity;
  for (const auto& st : stamps)
    if (st.entity_type == "invoices") entity[st.entity_uuid] = st.hlc;
  const std::string own = own_device_id();
  std::vector<SnapshotStamp> out;
  for (const auto& r : *locked) {
    if (!r["uuid"].is_string()) continue;
    const std::string uuid = r["uuid"].get<std::string>();
    std::optional<HLC> stamp;
    if (r["kept"].is_string()) {
      Json kept = Json::parse(r["kept"].get<std::string>(), nullptr, false);
      if (kept.is_object() && kept["wall_time"].is_number_unsigned() && kept["logical"].is_number_unsigned() &&
          kept["logical"].get<std::uint64_t>() <= UINT32_MAX && kept["node_id"].is_string())
        stamp = HLC{kept["wall_time"].get<std::uint64_t>(), kept["logical"].get<std::uint32_t>(),
                    kept["node_id"].get<std::string>()};
    }
    if (!stamp && r["wall"].is_number_integer() && r["wall"].get<std::int64_t>() > 0 && r["logical"].is_number_integer())
      stamp = HLC{r["wall"].get<std::uint64_t>(),
                  static_cast<std::uint32_t>(std::clamp<std::int64_t>(r["logical"].get<std::int64_t>(), 0, UINT32_MAX)), own};
    if (!stamp) {
      auto it = entity.find(uuid);
      stamp = it != entity.end() ? it->second : HLC{0, 0, own};
    }
    out.push_back({"invoices", uuid, std::move(*stamp)});
  }
  return out;
}

// ---- import

// The snapshot's rows, parsed, with what an import needs to find them: by uuid, and the
// exporter's ids of every table (references travel as those).
struct SnapshotRows {
  std::map<std::string, std::vector<Json>> rows;                               // table -> rows in list order
  std::map<std::string, std::unordered_map<std::int64_t, std::string>> uuids;  // table -> exporter id -> uuid
  std::set<EntityKey> present;
  std::map<EntityKey, HLC> stamps;
};

std::optional<std::string> uuid_in(const Json& row) {
  auto it = row.find("uuid");
  if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Every row text parsed and its columns checked against this database's tables, before anything
// is written.
Result<SnapshotRows> read_rows(const sqlite::Database& db, const SnapshotData& snapshot) {
  SnapshotRows out;
  for (EntityType type : EntityType::all()) {
    const std::string table(type.table_name());
    if (auto t = sql_names::validate_table_name(table); !t) return fail(t.error());
    auto shape = table_shape(db, table);
    if (!shape) return fail("Failed to import row into " + table + ": " + shape.error());
    auto& list = out.rows[table];
    for (const auto& text : snapshot.data.rows(type)) {
      auto parsed = parse_json_limited(text, kMaxRowDepth);
      if (!parsed) return fail("Failed to parse row JSON: " + parsed.error());
      if (!parsed->is_object())
        return fail(std::string("Failed to parse row JSON: expected an object, found ") + parsed->type_name());
      if (parsed->empty()) continue;
      std::vector<std::string> keys;
      for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
      std::sort(keys.begin(), keys.end());
      for (const auto& key : keys)
        if (auto c = shape->check_column(key); !c) return fail(c.error());
      auto uuid = uuid_in(*parsed);
      // A row without uuid names no entity another device could know.
      if (!uuid) continue;
      if (auto id = parsed->find("id"); id != parsed->end() && id->is_number_integer())
        out.uuids[table][id->get<std::int64_t>()] = *uuid;
      out.present.insert({table, *uuid});
      list.push_back(std::move(*parsed));
    }
  }
  for (const auto& st : snapshot.stamps) out.stamps[{st.entity_type, st.entity_uuid}] = st.hlc;
  return out;
}

// The exporter's stamp of an entity; a row it holds without one (made before sync, or before it
// recorded stamps) counts as older than any change made here.
HLC stamp_of(const SnapshotRows& rows, const SnapshotData& snapshot, const EntityKey& key) {
  if (auto it = rows.stamps.find(key); it != rows.stamps.end()) return it->second;
  return HLC{0, 0, snapshot.device_id};
}

// A snapshot row as a change of another device carries it: each reference to a row of the
// snapshot with that row's uuid beside it, so that the reference finds the row written here.
Result<Json> row_payload(ApplyContext& ctx, const SnapshotRows& rows, const std::string& table, const Json& row) {
  auto shape = ctx.shape(table);
  if (!shape) return fail(shape.error());
  Json payload = row;
  for (const auto& [column, parent] : (*shape)->references) {
    auto value = row.find(column);
    if (value == row.end() || !value->is_number_integer()) continue;
    auto ids = rows.uuids.find(parent);
    if (ids == rows.uuids.end()) continue;
    if (auto uuid = ids->second.find(value->get<std::int64_t>()); uuid != ids->second.end())
      payload[parent_uuid_key(column)] = uuid->second;
  }
  return payload;
}

struct Change {
  std::string table;
  SyncMessage message;
};

SyncMessage message_for(const SnapshotData& snapshot, const std::string& table, const std::string& uuid,
                        SyncOperation op, HLC stamp, std::string payload) {
  SyncMessage m;
  m.message_id = random_uuid();
  m.device_id = snapshot.device_id;
  m.entity_type = *EntityType::from_str(table);
  m.entity_uuid = uuid;
  m.operation = op;
  m.hlc = std::move(stamp);
  m.encrypted_payload = std::move(payload);
  return m;
}

// Appointments and invoice items refer to each other; an appointment goes in first without its
// invoice, which is set once the invoices are in.
struct InvoiceLink {
  std::string appointment_uuid, invoice_uuid;
};

// The changes that bring this device to the snapshot, parents before children: every row as an
// upsert at the exporter's stamp (a document with its items), and every entity the exporter
// holds a stamp for but no row as a delete.
Result<std::vector<Change>> snapshot_changes(ApplyContext& ctx, const SnapshotData& snapshot, const SnapshotRows& rows,
                                             std::vector<InvoiceLink>& links) {
  static const std::vector<std::string> kOrder = {"users",        "customers", "products", "company_info",
                                                  "appointments", "invoices",  "quotes"};
  struct Items {
    std::string table, parent_column;
  };
  static const std::map<std::string, Items> kItems = {{"invoices", {"invoice_items", "invoice_id"}},
                                                      {"quotes", {"quote_items", "quote_id"}}};
  std::vector<Change> out;
  for (const auto& table : kOrder) {
    // A document's items, by the exporter's id of the document.
    std::unordered_map<std::int64_t, Json> items;
    if (auto kind = kItems.find(table); kind != kItems.end()) {
      for (const auto& item : rows.rows.at(kind->second.table)) {
        auto parent = item.find(kind->second.parent_column);
        if (parent == item.end() || !parent->is_number_integer()) continue;
        auto payload = row_payload(ctx, rows, kind->second.table, item);
        if (!payload) return fail(payload.error());
        auto& list = items[parent->get<std::int64_t>()];
        if (list.is_null()) list = Json::array();
        list.push_back(std::move(*payload));
      }
    }
    for (const auto& row : rows.rows.at(table)) {
      const std::string uuid = *uuid_in(row);
      auto payload = row_payload(ctx, rows, table, row);
      if (!payload) return fail(payload.error());
      if (table == "appointments") {
        if (auto inv = payload->find("_invoice_uuid"); inv != payload->end() && inv->is_string())
          links.push_back({uuid, inv->get<std::string>()});
        (*payload)["invoice_id"] = nullptr;
        payload->erase("_invoice_uuid");
      }
      if (kItems.contains(table)) {
        auto id = row.find("id");
        auto found = id != row.end() && id->is_number_integer() ? items.find(id->get<std::int64_t>()) : items.end();
        (*payload)[std::string(kItemsKey)] = found != items.end() ? std::move(found->second) : Json::array();
      }
      out.push_back({table, message_for(snapshot, table, uuid, SyncOperation::Upsert,
                                        stamp_of(rows, snapshot, {table, uuid}), payload->dump())});
    }
  }
  // Items go with their documents; a document deleted there takes its items along.
  for (const auto& [key, stamp] : rows.stamps) {
    if (rows.present.contains(key) || key.first.ends_with("_items")) continue;
    if (!EntityType::from_str(key.first)) continue;
    out.push_back({key.first, message_for(snapshot, key.first, key.second, SyncOperation::Delete, stamp,
                                          Json{{"uuid", key.second}}.dump())});
  }
  return out;
}

Result<void> link_invoices(ApplyContext& ctx, const std::vector<InvoiceLink>& links,
                           const std::set<std::string>& applied) {
  auto stmt = ctx.statements().get(
      "UPDATE appointments SET invoice_id = (SELECT id FROM invoices WHERE uuid = ?) WHERE uuid = ?");
  if (!stmt) return fail(stmt.error());
  for (const auto& link : links) {
    if (!applied.contains(link.appointment_uuid)) continue;
    if (auto r = run(**stmt, Json::array({link.invoice_uuid, link.appointment_uuid})); !r) return fail(r.error());
  }
  return {};
}

// Applies the changes by the rules every change of another device meets: newer stamp wins (also
// against this device's own changes still queued), numbers and company record settled, deletes
// refused where rows still refer to the row. Changes that wait (a row they need, a clock ahead)
// are tried again once the others are in, then kept to wait as received changes are.
Result<void> apply_changes(ApplyContext& ctx, std::vector<Change> changes, const std::vector<InvoiceLink>& links) {
  std::set<std::string> applied_appointments;
  std::vector<std::pair<Change, ApplyOutcome>> waiting;
  for (bool progress = true; progress && !changes.empty();) {
    progress = false;
    waiting.clear();
    for (auto& change : changes) {
      auto outcome = apply_sync_message(ctx, change.message);
      if (!outcome) return fail("Failed to import row into " + change.table + ": " + outcome.error().text);
      if (outcome->kind == ApplyOutcome::Waits) {
        waiting.emplace_back(std::move(change), *outcome);
        continue;
      }
      progress = true;
      if (outcome->kind == ApplyOutcome::Applied && change.table == "appointments")
        applied_appointments.insert(change.message.entity_uuid);
    }
    changes.clear();
    for (auto& [change, _] : waiting) changes.push_back(change);
  }
  for (const auto& [change, waits] : waiting)
    if (auto kept = keep_waiting(ctx, change.message, waits); !kept)
      return fail("Failed to import row into " + change.table + ": " + kept.error().text);
  if (auto r = link_invoices(ctx, links, applied_appointments); !r) return fail("Failed to import row into appointments: " + r.error());
  for (const auto& table : std::set<std::string>(ctx.renumber)) {
    if (auto settled = settle_numbers(ctx, table); !settled)
      return fail("Failed to import row into " + table + ": " + settled.error().text);
  }
  return {};
}

// A locked invoice of the snapshot was locked here by its version (apply.cpp), whatever stamps
// this device holds; the lock's own stamp is kept for the snapshots this device makes.
Result<void> keep_locks(ApplyContext& ctx, const SnapshotData& snapshot, const SnapshotRows& rows) {
  std::map<std::string, const HLC*> lock_stamps;
  for (const auto& st : snapshot.lock_stamps)
    if (st.entity_type == "invoices") lock_stamps[st.entity_uuid] = &st.hlc;
  for (const auto& row : rows.rows.at("invoices")) {
    auto locked_at = row.find("locked_at");
    if (locked_at == row.end() || !locked_at->is_string() || locked_at->get_ref<const std::string&>().empty()) continue;
    const std::string uuid = *uuid_in(row);
    auto same = ctx.db().select("SELECT 1 FROM invoices WHERE uuid = ? AND locked_at = ?", Json::array({uuid, *locked_at}));
    if (!same) return fail(same.error());
    if (same->empty()) continue;  // an earlier lock of another device holds here
    auto given = lock_stamps.find(uuid);
    const bool known = given != lock_stamps.end();
    const HLC stamp = known ? *given->second : stamp_of(rows, snapshot, {"invoices", uuid});
    if (auto r = record_lock_stamp(ctx, uuid, stamp, known); !r) return fail(r.error().text);
  }
  return {};
}

// This device's own versions that won against the snapshot, and its rows the exporter never had,
// go out again: the stream that carried them may be gone (the reason for the import), and the
// other devices need them to end with the same rows. Already queued ones stay as they are.
Result<void> requeue_local(ApplyContext& ctx, const SnapshotData& snapshot, const SnapshotRows& rows) {
  static const std::vector<std::string> kTables = {"users",        "customers", "products", "company_info",
                                                   "appointments", "invoices",  "quotes"};
  const sqlite::Database& db = ctx.db();
  std::set<EntityKey> queued;
  {
    auto pending = db.select("SELECT DISTINCT entity_type, entity_uuid FROM sync_outbox");
    if (!pending) return fail("Failed to query sync_outbox: " + pending.error());
    for (const auto& r : *pending)
      if (r["entity_type"].is_string() && r["entity_uuid"].is_string())
        queued.insert({r["entity_type"].get<std::string>(), r["entity_uuid"].get<std::string>()});
  }
  auto insert = ctx.statements().get(
      "INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, payload, hlc_wall_time, hlc_logical, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return fail(insert.error());
  const std::string now = time_text::iso_millis_now();
  auto queue = [&](const std::string& table, const std::string& uuid, const char* op, const std::string& payload,
                   const std::optional<HLC>& local) -> Result<void> {
    const std::int64_t wall = local && local->wall_time > 0 ? static_cast<std::int64_t>(local->wall_time)
                                                             : static_cast<std::int64_t>(ctx.now_ms());
    const std::int64_t logical = local && local->wall_time > 0 ? local->logical : 0;
    if (auto r = run(**insert, Json::array({random_uuid(), uuid, table, op, payload, wall, logical, now})); !r)
      return fail(r.error());
    return {};
  };
  // Whether this device's version is one the exporter did not have.
  auto newer_here = [&](const EntityKey& key, const std::optional<HLC>& local) {
    const bool known = rows.present.contains(key) || rows.stamps.contains(key);
    if (!known) return true;
    return local && *local > stamp_of(rows, snapshot, key);
  };
  for (const auto& table : kTables) {
    auto stored = db.select("SELECT * FROM " + q(table) + " WHERE uuid IS NOT NULL AND uuid <> ''");
    if (!stored) return fail("Failed to query " + table + ": " + stored.error());
    for (const auto& row : *stored) {
      if (!row["uuid"].is_string()) continue;
      const EntityKey key{table, row["uuid"].get<std::string>()};
      if (queued.contains(key)) continue;
      auto recorded = recorded_stamp(ctx, key.second, table);
      if (!recorded) return fail(recorded.error());
      std::optional<HLC> local = *recorded ? std::optional<HLC>((*recorded)->stamp) : std::nullopt;
      if (!newer_here(key, local)) continue;
      if (auto r = queue(table, key.second, "upsert", row.dump(), local); !r) return fail(r.error());
    }
  }
  // Deleted here after the exporter's version of the row: the delete goes out again.
  auto tombstones = db.select("SELECT entity_type, entity_uuid FROM sync_metadata");
  if (!tombstones) return fail("Failed to query sync_metadata: " + tombstones.error());
  for (const auto& r : *tombstones) {
    if (!r["entity_type"].is_string() || !r["entity_uuid"].is_string()) continue;
    const EntityKey key{r["entity_type"].get<std::string>(), r["entity_uuid"].get<std::string>()};
    if (std::find(kTables.begin(), kTables.end(), key.first) == kTables.end()) continue;
    if (!rows.present.contains(key) || queued.contains(key)) continue;
    auto here = db.select("SELECT 1 FROM " + q(key.first) + " WHERE uuid = ?", Json::array({key.second}));
    if (!here) return fail("Failed to query " + key.first + ": " + here.error());
    if (!here->empty()) continue;
    auto recorded = recorded_stamp(ctx, key.second, key.first);
    if (!recorded) return fail(recorded.error());
    if (!*recorded || !((*recorded)->stamp > stamp_of(rows, snapshot, key))) continue;
    if (auto q2 = queue(key.first, key.second, "delete", Json{{"uuid", key.second}}.dump(), (*recorded)->stamp); !q2)
      return fail(q2.error());
  }
  return {};
}

// The whole import in one transaction: it completes, or leaves nothing written. What holds
// through it: every row meets the rules of a change of another device (the newer stamp wins,
// numbers stay without gaps and unique, one company record per user); a sent invoice of the
// snapshot is locked here with its document and items whatever the stamps (apply.cpp); this
// device's versions that won go out again; and its clock moves above every stamp of the snapshot.
Result<void> import_snapshot(const sqlite::Database& db, const SnapshotData& snapshot) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail("Failed to import snapshot: " + tx.error());
  auto rows = read_rows(db, snapshot);
  if (!rows) return fail(rows.error());
  ApplyContext ctx(db, own_device_id());
  {
    auto remembered = ctx.remember_lookups();
    std::vector<InvoiceLink> links;
    auto changes = snapshot_changes(ctx, snapshot, *rows, links);
    if (!changes) return fail(changes.error());
    if (auto r = apply_changes(ctx, std::move(*changes), links); !r) return fail(r.error());
  }
  if (auto r = keep_locks(ctx, snapshot, *rows); !r) return fail("Failed to import snapshot: " + r.error());
  if (auto r = requeue_local(ctx, snapshot, *rows); !r) return fail("Failed to import snapshot: " + r.error());
  // What this device makes from now on is stamped above all the snapshot knew.
  note_seen(ctx, snapshot.hlc_cursor);
  for (const auto* list : {&snapshot.stamps, &snapshot.lock_stamps})
    for (const auto& st : *list) note_seen(ctx, st.hlc);
  if (auto r = save_seen(ctx); !r) return fail("Failed to import snapshot: " + r.error());
  // The whole data set of another device stands in for the changes this one missed; the next
  // pass takes the stream as it then is for its start.
  if (auto r = clear_engine_state(db, "history_missed"); !r) return fail("Failed to import snapshot: " + r.error());
  if (auto r = set_engine_state(db, "history_covered", "1"); !r) return fail("Failed to import snapshot: " + r.error());
  if (auto r = tx->commit(); !r) return fail("Failed to import snapshot: " + r.error());
  return {};
}

}  // namespace

Result<Json> sync_export_snapshot(const AppHandle& handle) {
  auto dir = handle.data_dir();
  if (!dir) return fail(dir.error());
  auto db = open_database(*dir / kDatabaseFile);
  if (!db) return fail(db.error());

  std::string device_id = get_device_id();
  auto stamp = sync::hlc::HLC::now(device_id);
  auto snapshot = sync::snapshot::create_empty_snapshot(device_id, stamp);
  {
    // One read transaction: the tables are one cut, so every reference finds its row.
    auto began = db->exec("BEGIN");
    for (EntityType type : EntityType::all()) {
      const std::string table(type.table_name());
      auto rows = export_rows(*db, table);
      if (!rows) {
        if (began) (void)db->exec("ROLLBACK");
        return fail(rows.error());
      }
      snapshot.data.rows(type) = std::move(*rows);
    }
    auto stamps = export_stamps(*db);
    if (!stamps) {
      if (began) (void)db->exec("ROLLBACK");
      return fail(stamps.error());
    }
    auto lock_stamps = export_lock_stamps(*db, *stamps);
    if (!lock_stamps) {
      if (began) (void)db->exec("ROLLBACK");
      return fail(lock_stamps.error());
    }
    snapshot.stamps = std::move(*stamps);
    snapshot.lock_stamps = std::move(*lock_stamps);
    if (began) (void)db->exec("COMMIT");
  }
  db = sqlite::Database();

  auto text = sync::protocol::to_json_text(snapshot);
  if (!text) return fail("Failed to serialize snapshot: " + text.error());
  const std::string json = std::move(*text);
  snapshot = {};
  // No device could read it back.
  if (json.size() > sync::snapshot::kMaxSnapshotBytes)
    return fail("Failed to serialize snapshot: the data set is larger than " +
                std::to_string(sync::snapshot::kMaxSnapshotBytes / (1024 * 1024)) + " MiB");
  auto gzip = sync::snapshot::compress_snapshot(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  if (!gzip) return fail(gzip.error());
  return Json(base64_encode(*gzip));
}

Result<Json> sync_import_snapshot(const AppHandle& handle, const std::string& text) {
  auto gzip = base64_decode(text);
  if (!gzip) return fail("Failed to decode snapshot: " + gzip.error());
  auto json = sync::snapshot::decompress_snapshot(*gzip);
  if (!json) return fail(json.error());
  gzip->clear();
  auto snapshot = sync::snapshot::deserialize_snapshot(*json);
  if (!snapshot) return fail(snapshot.error());
  json->clear();

  auto dir = handle.data_dir();
  if (!dir) return fail(dir.error());
  auto db = open_database(*dir / kDatabaseFile);
  if (!db) return fail(db.error());
  limit_log(*db);
  if (auto r = import_snapshot(*db, *snapshot); !r) return fail(r.error());
  bound_file(*db, *dir / kDatabaseFile);

  Json out = Json::object();
  std::uint64_t total = 0;
  for (EntityType type : EntityType::all()) total += snapshot->data.rows(type).size();
  out["total_entities"] = total;
  for (EntityType type : EntityType::all())
    out[std::string(type.table_name())] = static_cast<std::uint64_t>(snapshot->data.rows(type).size());
  return out;
}

}  // namespace velmora::sync_commands
