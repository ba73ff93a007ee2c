// Whole data sets as one text: export every row of the nine entity tables, import them elsewhere.
#include <sqlite3.h>

#include <algorithm>
#include <climits>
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
#include "sync_commands/inbox.h"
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

// One value to bind: a JSON value of the row, or a local id that replaces a reference.
struct Bound {
  const Json* json = nullptr;
  std::int64_t id = 0;
};

// Binds by the JSON kind (whole numbers as integers, other numbers as floats, arrays and objects
// as their JSON text), steps once and answers the last inserted row id.
Result<std::int64_t> write(sqlite::Statement& statement, const std::vector<Bound>& values) {
  sqlite3_stmt* s = statement.get();
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  std::vector<std::string> texts;  // JSON texts of nested values, alive until the step
  texts.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    const Json* v = values[i].json;
    int rc;
    if (!v) {
      rc = sqlite3_bind_int64(s, at, values[i].id);
    } else {
      switch (v->type()) {
        case Json::value_t::null: rc = sqlite3_bind_null(s, at); break;
        case Json::value_t::boolean: rc = sqlite3_bind_int(s, at, v->get<bool>() ? 1 : 0); break;
        case Json::value_t::number_integer: rc = sqlite3_bind_int64(s, at, v->get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: {
          auto u = v->get<std::uint64_t>();
          rc = u <= static_cast<std::uint64_t>(INT64_MAX) ? sqlite3_bind_int64(s, at, static_cast<std::int64_t>(u))
                                                          : sqlite3_bind_double(s, at, static_cast<double>(u));
          break;
        }
        case Json::value_t::number_float: rc = sqlite3_bind_double(s, at, v->get<double>()); break;
        case Json::value_t::string: {
          const auto& t = v->get_ref<const std::string&>();
          rc = sqlite3_bind_text64(s, at, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        }
        default: {
          texts.push_back(v->dump());
          rc = sqlite3_bind_text64(s, at, texts.back().data(), texts.back().size(), SQLITE_STATIC, SQLITE_UTF8);
        }
      }
    }
    if (rc != SQLITE_OK) return fail(sqlite3_errmsg(sqlite3_db_handle(s)));
  }
  int rc = sqlite3_step(s);
  std::int64_t last = sqlite3_last_insert_rowid(sqlite3_db_handle(s));
  std::string error = rc == SQLITE_DONE || rc == SQLITE_ROW ? "" : sqlite3_errmsg(sqlite3_db_handle(s));
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (!error.empty()) return fail(error);
  return last;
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
  // Statements by column list: the rows of one table mostly share one.
  std::unordered_map<std::string, sqlite::Statement*> updates, inserts, inserts_with_id;

  for (const auto& text : rows) {
    auto parsed = parse_json_limited(text, kMaxRowDepth);
    if (!parsed) return fail("Failed to parse row JSON: " + parsed.error());
    Json row = std::move(*parsed);
    if (!row.is_object()) return fail(std::string("Failed to parse row JSON: expected an object, found ") + row.type_name());
    if (row.empty()) continue;

    // Columns in ascending byte order; the values stay in the parsed row and are bound from there.
    std::vector<std::pair<const std::string*, const Json*>> fields;
    fields.reserve(row.size());
    for (auto it = row.begin(); it != row.end(); ++it) fields.emplace_back(&it.key(), &it.value());
    std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });

    std::optional<std::int64_t> exporter_id;
    std::optional<std::string> uuid;
    std::vector<Bound> values;
    std::string signature;  // the column list, which picks the statement
    values.reserve(fields.size());
    for (const auto& [key, v] : fields) {
      if (auto c = shape->check_column(*key); !c) return fail(c.error());
      if (*key == "id") {
        if (v->is_number_integer()) exporter_id = v->get<std::int64_t>();
        continue;
      }
      if (*key == "uuid" && v->is_string() && !v->get_ref<const std::string&>().empty()) uuid = v->get<std::string>();
      Bound bound{v};
      // A reference to a row of this snapshot points to where that row was written here.
      if (auto ref = shape->references.find(*key); ref != shape->references.end() && v->is_number_integer()) {
        if (auto parent = maps.find(ref->second); parent != maps.end()) {
          if (auto local = parent->second.find(v->get<std::int64_t>()); local != parent->second.end())
            bound = Bound{nullptr, local->second};
        }
      }
      signature += *key;
      signature += ',';
      values.push_back(bound);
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

    auto columns = [&] {
      std::vector<std::string> names;
      for (const auto& [key, v] : fields)
        if (*key != "id") names.push_back(*key);
      return names;
    };
    std::int64_t local_id;
    if (target && values.empty()) {
      local_id = *target;
    } else if (target) {
      auto& stmt = updates[signature];
      if (!stmt) {
        std::string sql = "UPDATE " + q(table) + " SET ";
        auto names = columns();
        for (std::size_t i = 0; i < names.size(); ++i) sql += (i ? ", " : "") + q(names[i]) + " = ?";
        auto prepared = statements.get(sql + " WHERE id = ?");
        if (!prepared) return fail(prefix + prepared.error());
        stmt = *prepared;
      }
      values.push_back(Bound{nullptr, *target});
      if (auto r = write(*stmt, values); !r) return fail(prefix + r.error());
      local_id = *target;
    } else {
      auto& stmt = (insert_id ? inserts_with_id : inserts)[signature];
      if (!stmt) {
        std::string names_text, marks;
        if (insert_id) {
          names_text = "\"id\"";
          marks = "?";
        }
        for (const auto& c : columns()) {
          names_text += (names_text.empty() ? "" : ", ") + q(c);
          marks += marks.empty() ? "?" : ", ?";
        }
        std::string sql = names_text.empty() ? "INSERT INTO " + q(table) + " DEFAULT VALUES"
                                             : "INSERT INTO " + q(table) + " (" + names_text + ") VALUES (" + marks + ")";
        auto prepared = statements.get(sql);
        if (!prepared) return fail(prefix + prepared.error());
        stmt = *prepared;
      }
      if (insert_id) values.insert(values.begin(), Bound{nullptr, *insert_id});
      auto r = write(*stmt, values);
      if (!r) return fail(prefix + r.error());
      local_id = insert_id ? *insert_id : *r;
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
  // The whole data set of another device stands in for the changes this one missed.
  if (auto r = clear_engine_state(*db, "history_missed"); !r) return fail("Failed to import snapshot: " + r.error());

  Json out = Json::object();
  std::uint64_t total = 0;
  for (EntityType type : EntityType::all()) total += snapshot->data.rows(type).size();
  out["total_entities"] = total;
  for (EntityType type : EntityType::all())
    out[std::string(type.table_name())] = static_cast<std::uint64_t>(snapshot->data.rows(type).size());
  return out;
}

}  // namespace velmora::sync_commands
