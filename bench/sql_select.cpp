// Select through the "sql" bridge (its worker thread, rows written as the JSON text the page
// receives) against bare prepare/step on the same database building the same rows and writing
// them as that text; and a fresh migration run, bookkeeping
// included, against executing the texts alone, each version in a transaction of its own. Both
// sides do the same work in every round, the first side alternating; prints the median ratio
// with min and max of each last.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "rounds.h"
#include "bridges/core_bridges.h"
#include "bridges/sql_bridge.h"
#include "migrations/migrations.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using namespace velmora::bench;

constexpr int kRounds = 21;
constexpr int kRows = 2000;


Result<Json> call(Bridge& b, std::string_view method, const Json& args) {
  std::promise<Result<Json>> p;
  auto f = p.get_future();
  b.call(method, args, [&p](Result<Json> r) { p.set_value(std::move(r)); });
  return f.get();
}

// The rows as the bridge answers them: one object per row, keyed by column name in column order.
Json bare_select(sqlite3* db, const std::string& query, std::int64_t user) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr);
  sqlite3_bind_int64(s, 1, user);
  Json rows = Json::array();
  const int n = sqlite3_column_count(s);
  while (sqlite3_step(s) == SQLITE_ROW) {
    Json row = Json::object();
    for (int c = 0; c < n; ++c) {
      const char* name = sqlite3_column_name(s, c);
      switch (sqlite3_column_type(s, c)) {
        case SQLITE_INTEGER: row[name] = sqlite3_column_int64(s, c); break;
        case SQLITE_FLOAT: row[name] = sqlite3_column_double(s, c); break;
        case SQLITE_TEXT:
          row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
          break;
        default: row[name] = nullptr;
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(s);
  return rows;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());

  // Migrations: a fresh database with the bridge's bookkeeping against the bare texts.
  Sides migration;
  for (int i = 0; i < kRounds; ++i) {
    auto ours = [&] {
      auto db = sql::open_migrated(dir / ("m" + std::to_string(i) + ".db"), migrations::all());
      if (!db) std::fprintf(stderr, "%s\n", db.error().c_str());
      return bool(db);
    };
    auto bare = [&] {
      auto db = sqlite::Database::open(dir / ("b" + std::to_string(i) + ".db"), sqlite::OpenMode::ReadWriteCreate);
      if (!db) return false;
      (void)db->exec("PRAGMA journal_mode = WAL");
      // One transaction per version, as the bridge applies them.
      for (const auto& m : migrations::all()) {
        (void)db->exec("BEGIN");
        (void)db->exec(m.sql);
        (void)db->exec("COMMIT");
      }
      return true;
    };
    if (!timed_round(i, ours, bare, migration)) return 1;
  }

  auto bridge = make_sql_bridge(migrations::all(), "sqlite:invoice.db");
  if (auto r = bridge->setup(AppHandle(dir)); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
  const Json db = "sqlite:invoice.db";
  (void)call(*bridge, "execute", {{"db", db}, {"query", "INSERT INTO users (id, name) VALUES (1, 'u')"}});
  Json statements = Json::array();
  for (int i = 0; i < kRows; ++i)
    statements.push_back({{"query", "INSERT INTO products (user_id, name, description, unit_price, unit, tax_rate, "
                                    "created_at, updated_at, uuid) VALUES (1, ?, ?, ?, 'hour', 19, ?, ?, ?)"},
                          {"values", {"Product " + std::to_string(i), "A longer description text", 95.5 + i,
                                      "2025-03-14T09:26:53.589Z", "2025-03-14T09:26:53.589Z", "uuid-" + std::to_string(i)}}});
  if (auto r = call(*bridge, "batch", {{"db", db}, {"statements", statements}}); !r)
    return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;

  const std::string query = "SELECT * FROM products WHERE user_id = ? ORDER BY name";
  sqlite3* raw = nullptr;
  sqlite3_open_v2((dir / "invoice.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // The same answer on both sides, and both warm.
  auto text_of = [](const Json& rows) { return rows.dump(-1, ' ', true, Json::error_handler_t::replace); };
  auto first = call(*bridge, "select", {{"db", db}, {"query", query}, {"values", {1}}});
  const std::string expected = text_of(bare_select(raw, query, 1));
  if (!first || !written_json_text(*first) ||
      std::string(written_json_text(*first)->begin(), written_json_text(*first)->end()) != expected)
    return std::fprintf(stderr, "the two sides answer differently\n"), 1;

  Sides select;
  for (int i = 0; i < kRounds; ++i) {
    auto ours = [&] {
      auto r = call(*bridge, "select", {{"db", db}, {"query", query}, {"values", {1}}});
      return r && written_json_text(*r) && written_json_text(*r)->size() == expected.size();
    };
    auto bare = [&] { return text_of(bare_select(raw, query, 1)).size() == expected.size(); };
    if (!timed_round(i, ours, bare, select)) return 1;
  }
  sqlite3_close(raw);
  bridge.reset();
  fs::remove_all(dir);

  auto mo = spread(migration.ours), mb = spread(migration.bare), mr = spread(migration.ratio);
  auto so = spread(select.ours), sb = spread(select.bare), sr = spread(select.ratio);
  std::printf("fresh migration: %.2f ms, bare texts %.2f ms (medians of %d rounds)\n", mo.median, mb.median, kRounds);
  std::printf("select %d rows as JSON text: bridge %.2f ms, bare %.2f ms (medians of %d rounds)\n", kRows, so.median, sb.median, kRounds);
  std::printf("migration ratio %.2f (min %.2f, max %.2f)\n", mr.median, mr.min, mr.max);
  std::printf("select ratio %.2f (min %.2f, max %.2f)\n", sr.median, sr.min, sr.max);
  return 0;
}
