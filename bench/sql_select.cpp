// Select through the "sql" bridge (worker thread, JSON rows) against bare prepare/step on the
// same database; also a fresh migration run against executing the texts alone. Ratio last.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "app/sqlite.h"
#include "bridges/core_bridges.h"
#include "bridges/sql_bridge.h"
#include "migrations/migrations.h"

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

Result<Json> call(Bridge& b, std::string_view method, const Json& args) {
  std::promise<Result<Json>> p;
  auto f = p.get_future();
  b.call(method, args, [&p](Result<Json> r) { p.set_value(std::move(r)); });
  return f.get();
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  const int rounds = 20, rows = 2000;

  // Migrations: a fresh database, bookkeeping included, against the bare texts.
  auto t = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    fs::path f = dir / ("m" + std::to_string(i) + ".db");
    auto db = sql::open_migrated(f, migrations::all());
    if (!db) return std::fprintf(stderr, "%s\n", db.error().c_str()), 1;
  }
  double migrate = ms_since(t) / rounds;
  t = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    fs::path f = dir / ("b" + std::to_string(i) + ".db");
    auto db = sqlite::Database::open(f, sqlite::OpenMode::ReadWriteCreate);
    (void)db->exec("PRAGMA journal_mode = WAL");
    for (const auto& m : migrations::all()) (void)db->exec(m.sql);
  }
  double bare_migrate = ms_since(t) / rounds;

  auto bridge = make_sql_bridge(migrations::all(), "sqlite:invoice.db");
  if (auto r = bridge->setup(AppHandle(dir)); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
  const Json db = "sqlite:invoice.db";
  (void)call(*bridge, "execute", {{"db", db}, {"query", "INSERT INTO users (id, name) VALUES (1, 'u')"}});
  Json statements = Json::array();
  for (int i = 0; i < rows; ++i)
    statements.push_back({{"query", "INSERT INTO products (user_id, name, description, unit_price, unit, tax_rate, "
                                    "created_at, updated_at, uuid) VALUES (1, ?, ?, ?, 'hour', 19, ?, ?, ?)"},
                          {"values", {"Product " + std::to_string(i), "A longer description text", 95.5 + i,
                                      "2025-03-14T09:26:53.589Z", "2025-03-14T09:26:53.589Z", "uuid-" + std::to_string(i)}}});
  if (auto r = call(*bridge, "batch", {{"db", db}, {"statements", statements}}); !r)
    return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;

  const std::string query = "SELECT * FROM products WHERE user_id = ? ORDER BY name";
  t = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto r = call(*bridge, "select", {{"db", db}, {"query", query}, {"values", {1}}});
    if (!r || r->size() != static_cast<std::size_t>(rows)) return 1;
  }
  double bridged = ms_since(t) / rounds;

  sqlite3* raw = nullptr;
  sqlite3_open_v2((dir / "invoice.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  t = Clock::now();
  long checksum = 0;
  for (int i = 0; i < rounds; ++i) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, query.c_str(), -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, 1);
    while (sqlite3_step(s) == SQLITE_ROW)
      for (int c = 0; c < sqlite3_column_count(s); ++c) checksum += sqlite3_column_bytes(s, c);
    sqlite3_finalize(s);
  }
  double bare = ms_since(t) / rounds;
  sqlite3_close(raw);
  bridge.reset();
  fs::remove_all(dir);

  std::printf("fresh migration: %.2f ms (bare texts %.2f ms, ratio %.2f)\n", migrate, bare_migrate, migrate / bare_migrate);
  std::printf("select %d rows: bridge %.2f ms, bare %.2f ms (%ld bytes)\n", rows, bridged, bare, checksum);
  std::printf("ratio bridge/bare select: %.2f\n", bridged / bare);
  return 0;
}
