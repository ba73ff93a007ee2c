// Whole data sets as one text: export every row of the nine entity tables, import them elsewhere.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/identifiers.h"
#include "sync/snapshot.h"
#include "sync_commands/db.h"
#include "sync_commands/engine.h"
#include "sync_commands/snapshot_rows.h"
#include "sync_commands/state.h"

namespace velmora::sync_commands {

using sync::protocol::EntityType;

namespace {

std::string q(std::string_view identifier) { return crypto::quote_identifier(identifier); }

// Parents before children, so that every reference can be mapped to the row written for it:
// appointments point to invoices, invoice items to appointments.
constexpr std::array<EntityType, EntityType::kCount> kImportOrder = {
    EntityType::User,        EntityType::Customer, EntityType::Invoice,   EntityType::Appointment,
    EntityType::InvoiceItem, EntityType::Quote,    EntityType::QuoteItem, EntityType::Product,
    EntityType::CompanyInfo};

// Commits every so many rows, and also when the import stops on a failure: rows written before
// a failure stay written. The batches only spare a disk sync per row and keep the write lock
// short for the interface's own writes.
class Batches {
 public:
  explicit Batches(const sqlite::Database& db) : db_(db) { begin(); }
  ~Batches() { (void)finish(); }
  void row_written() {
    if (++rows_ < kRowsPerBatch) return;
    (void)finish();
    begin();
  }
  Result<void> finish() {
    rows_ = 0;
    if (!tx_) return {};
    auto r = tx_->commit();
    tx_.reset();
    return r;
  }

 private:
  static constexpr unsigned kRowsPerBatch = 5000;
  void begin() {
    if (auto tx = sqlite::Transaction::begin(db_)) tx_.emplace(std::move(*tx));
  }
  const sqlite::Database& db_;
  std::optional<sqlite::Transaction> tx_;
  unsigned rows_ = 0;
};

// Exporter's id -> local id, per table written so far.
using IdMaps = std::unordered_map<std::string, std::unordered_map<std::int64_t, std::int64_t>>;

Json bindable(const Json& v) {
  if (v.is_array() || v.is_object()) return v.dump();
  return v;
}

Result<void> import_table(const sqlite::Database& db, StatementCache& statements, Batches& batches, IdMaps& maps,
                          const std::string& table, const std::vector<std::string>& rows) {
  if (auto t = crypto::validate_table_name(table); !t) return fail(t.error());
  const std::string prefix = "Failed to import row into " + table + ": ";
  auto shape = table_shape(db, table);
  if (!shape) return fail(prefix + shape.error());

  // The rows stored here: matched by uuid, never by the exporter's local id, which names an
  // unrelated row on another device.
  std::unordered_map<std::string, std::int64_t> by_uuid;
  std::unordered_map<std::int64_t, bool> ids;  // local id -> has a uuid
  {
    auto stored = db.select("SELECT id, uuid FROM " + q(table));
    if (!stored) return fail(prefix + stored.error());
    for (const auto& r : *stored) {
      if (!r["id"].is_number_integer()) continue;
      auto id = r["id"].get<std::int64_t>();
      bool has_uuid = r["uuid"].is_string() && !r["uuid"].get_ref<const std::string&>().empty();
      ids[id] = has_uuid;
      if (has_uuid) by_uuid.emplace(r["uuid"].get<std::string>(), id);
    }
  }
  auto& own_map = maps[table];

  for (const auto& text : rows) {
    Json row;
    try {
      row = Json::parse(text);
    } catch (const std::exception& e) {
      return fail(std::string("Failed to parse row JSON: ") + e.what());
    }
    if (!row.is_object()) return fail(std::string("Failed to parse row JSON: expected an object, found ") + row.type_name());
    if (row.empty()) continue;

    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());

    std::optional<std::int64_t> exporter_id;
    std::optional<std::string> uuid;
    std::vector<std::string> columns;
    Json values = Json::array();
    for (const auto& key : keys) {
      if (auto c = shape->check_column(key); !c) return fail(c.error());
      const Json& v = row[key];
      if (key == "id") {
        if (v.is_number_integer()) exporter_id = v.get<std::int64_t>();
        continue;
      }
      if (key == "uuid" && v.is_string() && !v.get_ref<const std::string&>().empty()) uuid = v.get<std::string>();
      Json bound = bindable(v);
      // A reference to a row of this snapshot points to where that row was written here.
      if (auto ref = shape->references.find(key); ref != shape->references.end() && v.is_number_integer()) {
        if (auto parent = maps.find(ref->second); parent != maps.end()) {
          if (auto local = parent->second.find(v.get<std::int64_t>()); local != parent->second.end())
            bound = local->second;
        }
      }
      columns.push_back(key);
      values.push_back(std::move(bound));
    }

    std::optional<std::int64_t> target;     // stored row to update in place
    std::optional<std::int64_t> insert_id;  // keep the exporter's id where it is free here
    if (uuid) {
      if (auto found = by_uuid.find(*uuid); found != by_uuid.end()) target = found->second;
      else if (exporter_id && !ids.contains(*exporter_id)) insert_id = exporter_id;
    } else if (exporter_id) {
      // Rows from before uuids existed: the same id without a uuid here is the same old row.
      if (auto found = ids.find(*exporter_id); found == ids.end()) insert_id = exporter_id;
      else if (!found->second) target = exporter_id;
    }

    std::int64_t local_id;
    if (target) {
      if (columns.empty()) {
        local_id = *target;
      } else {
        std::string sql = "UPDATE " + q(table) + " SET ";
        for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + q(columns[i]) + " = ?";
        sql += " WHERE id = ?";
        values.push_back(*target);
        auto stmt = statements.get(sql);
        if (!stmt) return fail(prefix + stmt.error());
        if (auto r = run(**stmt, values); !r) return fail(prefix + r.error());
        local_id = *target;
      }
    } else {
      std::string names, marks;
      if (insert_id) {
        names = "\"id\"";
        marks = "?";
        values.insert(values.begin(), *insert_id);
      }
      for (const auto& c : columns) {
        names += (names.empty() ? "" : ", ") + q(c);
        marks += marks.empty() ? "?" : ", ?";
      }
      std::string sql = names.empty() ? "INSERT INTO " + q(table) + " DEFAULT VALUES"
                                      : "INSERT INTO " + q(table) + " (" + names + ") VALUES (" + marks + ")";
      auto stmt = statements.get(sql);
      if (!stmt) return fail(prefix + stmt.error());
      auto r = run(**stmt, values);
      if (!r) return fail(prefix + r.error());
      local_id = insert_id ? *insert_id : r->last_insert_id;
    }
    ids[local_id] = uuid.has_value();
    if (uuid) by_uuid[*uuid] = local_id;
    if (exporter_id) own_map[*exporter_id] = local_id;
    batches.row_written();
  }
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
    if (began) (void)db->exec("COMMIT");
  }
  db = sqlite::Database();

  const std::string json = snapshot_json(snapshot);
  snapshot = {};
  auto gzip = sync::snapshot::compress_snapshot(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  if (!gzip) return fail(gzip.error());
  return Json(crypto::base64_encode(*gzip));
}

Result<Json> sync_import_snapshot(const AppHandle& handle, const std::string& text) {
  auto gzip = crypto::base64_decode(text);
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
  {
    StatementCache statements(*db);
    Batches batches(*db);
    IdMaps maps;
    for (EntityType type : kImportOrder) {
      const std::string table(type.table_name());
      if (auto r = import_table(*db, statements, batches, maps, table, snapshot->data.rows(type)); !r) return fail(r.error());
    }
    if (auto r = batches.finish(); !r) return fail("Failed to import snapshot: " + r.error());
  }

  Json out = Json::object();
  std::uint64_t total = 0;
  for (EntityType type : EntityType::all()) total += snapshot->data.rows(type).size();
  out["total_entities"] = total;
  for (EntityType type : EntityType::all())
    out[std::string(type.table_name())] = static_cast<std::uint64_t>(snapshot->data.rows(type).size());
  return out;
}

}  // namespace velmora::sync_commands
