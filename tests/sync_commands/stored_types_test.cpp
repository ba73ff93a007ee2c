// What each way of writing a row stores: every column of the schema, given a value of each JSON
// kind through the page's SQL bridge (sql.execute), a snapshot import and the apply of another
// device's upsert, read back as typeof() and quote(). The recorded results are in
// stored_types/<path>.txt beside this file, one line per column and kind; a change in what any
// path stores shows there line by line. VELMORA_RECORD_STORED_TYPES=1 writes the files anew, for
// a change of what is stored that is meant.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/handle.h"
#include "base/sql_names.h"
#include "base/sqlite.h"
#include "bridges/core_bridges.h"
#include "bridges/sql_bridge.h"
#include "migrations/migrations.h"
#include "support/bridge_call.h"
#include "support/temp_dir.h"
#include "sync/protocol.h"
#include "sync/snapshot.h"
#include "sync_commands/apply.h"
#include "sync_commands/engine.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using sync::protocol::EntityType;
using sync::protocol::SyncMessage;
using sync::protocol::SyncOperation;

struct Kind {
  std::string_view name;
  Json value;
};

// One value of each kind a JSON row brings, and the edges where binding rules part: a whole
// number past a double's precision and past int64, whole doubles in and out of int64, a fraction
// that fifteen digits do not carry, texts that look like numbers.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> list = {
      {"null", nullptr},
      {"true", true},
      {"int:42", 42},
      {"int:2^53+1", Json(9007199254740993LL)},
      {"uint:2^64-1", Json(18446744073709551615ULL)},
      {"double:42.0", Json(42.0)},
      {"double:1e20", Json(1e20)},
      {"double:1.5", Json(1.5)},
      {"double:0.1+0.2", Json(0.1 + 0.2)},
      {"text", "Grüße"},
      {"text:42", "42"},
      {"text:1.50", "1.50"},
      {"array", Json::array({1, "a"})},
      {"object", Json{{"a", 1}}},
  };
  return list;
}

// The tables another device's changes reach, children after their parents.
const std::vector<std::string> kEntityTables = {"users",    "customers", "products",      "company_info", "appointments",
                                                "invoices", "quotes",    "invoice_items", "quote_items"};
// Rows every case may refer to: ids 1 (true binds as 1) and 42 of each table that others refer to.
const std::set<std::string> kParentTables = {"users", "customers", "appointments", "invoices", "quotes"};

std::string q(std::string_view name) { return sql_names::quote_identifier(name); }

struct ColumnInfo {
  std::string name, type;
  bool not_null = false, has_default = false, primary = false, reference = false;
};

enum class Path { SqlBridge, SnapshotImport, SyncApply };

std::string_view path_name(Path p) {
  switch (p) {
    case Path::SqlBridge:
      return "sql_bridge";
    case Path::SnapshotImport:
      return "snapshot_import";
    case Path::SyncApply:
      return "sync_apply";
  }
  return "";
}

fs::path recorded_file(Path p) {
  return fs::path(VELMORA_SOURCE_DIR) / "tests/sync_commands/stored_types" / (std::string(path_name(p)) + ".txt");
}

// The INSERT of `row` into `table`, its values appended to `values` in placeholder order.
std::string insert_of(const std::string& table, const Json& row, Json& values) {
  std::string names, marks;
  for (auto it = row.begin(); it != row.end(); ++it) {
    names += (names.empty() ? "" : ", ") + q(it.key());
    marks += marks.empty() ? "?" : ", ?";
    values.push_back(it.value());
  }
  return "INSERT INTO " + q(table) + " (" + names + ") VALUES (" + marks + ")";
}

class StoredTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sql::open_migrated(dir_.path() / "invoice.db", migrations::all());
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    auto tables = db_.select("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    ASSERT_TRUE(tables) << tables.error();
    for (const auto& t : *tables) {
      const std::string table = t["name"];
      // The runner's own bookkeeping: no row of it is data.
      if (table.find("migration") != std::string::npos) continue;
      auto info = db_.select("PRAGMA table_info(" + q(table) + ")");
      auto keys = db_.select("PRAGMA foreign_key_list(" + q(table) + ")");
      ASSERT_TRUE(info && keys);
      std::set<std::string> refs;
      for (const auto& k : *keys) refs.insert(k["from"].get<std::string>());
      auto& cols = columns_[table];
      for (const auto& c : *info)
        cols.push_back({c["name"], c["type"], c["notnull"] == 1, !c["dflt_value"].is_null(), c["pk"] != 0,
                        refs.contains(c["name"].get<std::string>())});
    }
    for (const auto& table : kEntityTables)
      for (std::int64_t id : {1, 42}) {
        if (!kParentTables.contains(table)) continue;
        Json row = base_row(table, "parent-" + table + "-" + std::to_string(id));
        row["id"] = id;
        if (table == "invoices") row["invoice_number"] = "P-" + std::to_string(id);
        if (table == "quotes") row["quote_number"] = "P-" + std::to_string(id);
        ASSERT_TRUE(insert(table, row)) << table;
      }
  }

  Result<sqlite::Changes> insert(const std::string& table, const Json& row) {
    Json values = Json::array();
    return db_.execute(insert_of(table, row, values), values);
  }

  // A row the table takes: each column that must be given gets a plain value, references name
  // row 1 of their parent.
  Json base_row(const std::string& table, const std::string& uuid) {
    Json row = Json::object();
    for (const auto& c : columns_[table]) {
      if (c.name == "uuid") row["uuid"] = uuid;
      if (!c.not_null || c.has_default || c.primary) continue;
      if (c.reference) row[c.name] = 1;
      else if (c.type == "INTEGER") row[c.name] = 7;
      else if (c.type == "REAL") row[c.name] = 2.5;
      else row[c.name] = "base-" + c.name;
    }
    return row;
  }

  // What the table holds besides the parent rows, as typeof and quote() of the column.
  std::string stored(const std::string& table, const std::string& column) {
    std::string sql = "SELECT typeof(" + q(column) + ") || ' ' || quote(" + q(column) + ") AS v FROM " + q(table);
    if (kParentTables.contains(table)) sql += " WHERE rowid NOT IN (1, 42)";
    auto rows = db_.select(sql + " ORDER BY rowid");
    if (!rows) return "<" + rows.error() + ">";
    if (rows->empty()) return "absent";
    std::string out;
    for (const auto& r : *rows) out += (out.empty() ? "" : "; ") + r["v"].get<std::string>();
    return out;
  }

  // Back to the parent rows only, with the ids and stamps a fresh database would give.
  void clear() {
    for (auto t = kEntityTables.rbegin(); t != kEntityTables.rend(); ++t)
      ASSERT_TRUE(db_.execute("DELETE FROM " + q(*t) + (kParentTables.contains(*t) ? " WHERE rowid NOT IN (1, 42)" : "")));
    for (const auto& [table, _] : columns_) {
      if (table.starts_with("sync_") && table != "sync_outbox") {
        ASSERT_TRUE(db_.execute("DELETE FROM " + q(table)));
      }
    }
    ASSERT_TRUE(db_.execute("DELETE FROM sqlite_sequence"));
  }

  // Empty when the path wrote the row, else why it did not ("refused: <its text>", "skipped").
  using Write = std::function<std::string(const std::string& table, const std::string& column, const Json& value)>;

  // Every column of `tables` with every kind through `write`; compared with (or recorded as) the
  // path's file.
  void check(Path path, const std::vector<std::string>& tables, const Write& write) {
    std::ostringstream now;
    for (const auto& table : tables)
      for (const auto& c : columns_[table])
        for (const auto& k : kinds()) {
          std::string written = write(table, c.name, k.value);
          std::string line = table + "." + c.name + " " + std::string(k.name) + ": ";
          line += written.empty() ? stored(table, c.name) : written;
          now << line << '\n';
          clear();
          if (HasFatalFailure()) return;
        }
    const fs::path file = recorded_file(path);
    if (const char* record = std::getenv("VELMORA_RECORD_STORED_TYPES"); record && std::string(record) == "1") {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << now.str();
      GTEST_SKIP() << "recorded " << file;
    }
    std::ifstream in(file);
    ASSERT_TRUE(in) << "no recorded results in " << file;
    std::map<std::string, std::string> recorded;
    for (std::string line; std::getline(in, line);)
      if (auto colon = line.find(": "); colon != std::string::npos) recorded[line.substr(0, colon)] = line.substr(colon + 2);
    std::istringstream lines(now.str());
    int differ = 0;
    std::size_t seen = 0;
    for (std::string line; std::getline(lines, line); ++seen) {
      const auto colon = line.find(": ");
      const std::string key = line.substr(0, colon), got = line.substr(colon + 2);
      auto it = recorded.find(key);
      if (it == recorded.end()) {
        ADD_FAILURE() << key << " has no recorded result; stores " << got;
      } else if (it->second != got) {
        ADD_FAILURE() << key << "\n  recorded: " << it->second << "\n  now:      " << got;
      } else {
        continue;
      }
      if (++differ == 40) {
        ADD_FAILURE() << "... and more";
        return;
      }
    }
    EXPECT_EQ(seen, recorded.size()) << "recorded cases that no longer run";
  }

  const std::vector<std::string> entity_tables() const { return kEntityTables; }
  std::vector<std::string> all_tables() const {
    std::vector<std::string> out;
    for (const auto& [table, _] : columns_) out.push_back(table);
    return out;
  }

  testing::TempDir dir_{testing::fast_temp_base()};
  sqlite::Database db_;
  std::map<std::string, std::vector<ColumnInfo>> columns_;
};

constexpr std::string_view kCaseUuid = "5e1f0c2a-7b3d-4c8e-9a61-0d2f4b6c8e10";

TEST_F(StoredTypes, ThroughTheSqlBridge) {
  auto bridge = make_sql_bridge(migrations::all(), "sqlite:invoice.db");
  ASSERT_TRUE(bridge->setup(AppHandle(dir_.path())));
  ASSERT_TRUE(testing::call(*bridge, "load", {{"db", "sqlite:invoice.db"}}));
  check(Path::SqlBridge, all_tables(), [&](const std::string& table, const std::string& column, const Json& value) {
    Json row = base_row(table, std::string(kCaseUuid));
    row[column] = value;
    Json values = Json::array();
    auto r = testing::call(*bridge, "execute",
                           {{"db", "sqlite:invoice.db"}, {"query", insert_of(table, row, values)}, {"values", values}});
    return r ? std::string() : "refused: " + r.error();
  });
}

TEST_F(StoredTypes, ThroughASnapshotImport) {
  const std::map<std::string, std::pair<std::string, std::string>> documents = {
      {"invoice_items", {"invoices", "invoice_id"}}, {"quote_items", {"quotes", "quote_id"}}};
  check(Path::SnapshotImport, entity_tables(), [&](const std::string& table, const std::string& column, const Json& value) {
    auto snapshot = sync::snapshot::create_empty_snapshot("00000000000000bb", {1000, 0, "00000000000000bb"});
    Json row = base_row(table, std::string(kCaseUuid));
    // Items come with their document, which the snapshot holds under its own id.
    if (auto doc = documents.find(table); doc != documents.end()) {
      Json parent = base_row(doc->second.first, "snapshot-document");
      parent["id"] = 900;
      snapshot.data.rows(*EntityType::from_str(doc->second.first)).push_back(parent.dump());
      row[doc->second.second] = 900;
    }
    row[column] = value;
    snapshot.data.rows(*EntityType::from_str(table)).push_back(row.dump());
    auto json = sync::snapshot::serialize_snapshot(snapshot);
    if (!json) return "<" + json.error() + ">";
    auto gz = sync::snapshot::compress_snapshot(*json);
    if (!gz) return "<" + gz.error() + ">";
    auto r = sync_commands::sync_import_snapshot(AppHandle(dir_.path()), base64_encode(*gz));
    return r ? std::string() : "refused: " + r.error();
  });
}

TEST_F(StoredTypes, ThroughTheApplyOfAnUpsert) {
  check(Path::SyncApply, entity_tables(), [&](const std::string& table, const std::string& column, const Json& value) {
    Json row = base_row(table, std::string(kCaseUuid));
    row[column] = value;
    SyncMessage m;
    m.message_id = "message-of-the-case";
    m.device_id = "00000000000000bb";
    m.entity_type = *EntityType::from_str(table);
    m.entity_uuid = std::string(kCaseUuid);
    m.operation = SyncOperation::Upsert;
    m.hlc = {1000, 0, "00000000000000bb"};
    m.encrypted_payload = row.dump();
    sync_commands::ApplyContext ctx(db_, "0000000000000aaa");
    auto r = sync_commands::apply_sync_message(ctx, m);
    if (!r) return "refused: " + r.error().text;
    if (r->kind == sync_commands::ApplyOutcome::Waits) return "waits " + r->waits_for;
    if (r->kind == sync_commands::ApplyOutcome::Skipped) return std::string("skipped");
    return std::string();
  });
}

}  // namespace
}  // namespace velmora
