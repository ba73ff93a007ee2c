// Select through the "sql" bridge (its worker thread, its guard, rows written as the JSON text
// the page receives) against bare prepare/step on the same database writing the same text
// straight into one string, no tree of values; every round checks that both texts are the same
// bytes. And a fresh migration run, bookkeeping included, against executing the texts alone,
// each version in a transaction of its own. Both sides do the same work in every round, the
// first side alternating; prints the median ratio with min and max of each last.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
// A select round is short, so more of them: the spread narrows enough to decide.
constexpr int kSelectRounds = 61;
constexpr int kRows = 2000;


Result<Json> call(Bridge& b, std::string_view method, const Json& args) {
  std::promise<Result<Json>> p;
  auto f = p.get_future();
  b.call(method, args, [&p](Result<Json> r) { p.set_value(std::move(r)); });
  return f.get();
}

// A JSON string in ASCII, as the page's JSON text carries it: the quote, the backslash, control
// characters and DEL escaped, other characters as \uXXXX (surrogate pairs above U+FFFF). The
// text is taken as well-formed UTF-8; the check of both sides' bytes would find one that is not.
void put_string(std::string& out, const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto unit = [&](unsigned u) {
    const char e[6] = {'\\', 'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF], kHex[(u >> 4) & 0xF], kHex[u & 0xF]};
    out.append(e, 6);
  };
  out += '"';
  const unsigned char* end = p + n;
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    unsigned c = *p++;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x80) {
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: unit(c);
      }
    } else {
      int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      unsigned cp = c & (0x3F >> more);
      while (more-- > 0 && p < end) cp = cp << 6 | (*p++ & 0x3F);
      if (cp < 0x10000) {
        unit(cp);
      } else {
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
    }
  }
  out += '"';
}

// The rows as the bridge answers them, written as they are stepped: one object per row, keyed
// by column name in column order, the keys written once.
std::string bare_select(sqlite3* db, const std::string& query, std::int64_t user) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr);
  sqlite3_bind_int64(s, 1, user);
  const int n = sqlite3_column_count(s);
  std::vector<std::string> keys(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) {
    const char* name = sqlite3_column_name(s, c);
    put_string(keys[c], reinterpret_cast<const unsigned char*>(name), std::strlen(name));
    keys[c] += ':';
  }
  std::string out = "[";
  char number[64];
  while (sqlite3_step(s) == SQLITE_ROW) {
    if (out.size() > 1) out += ',';
    out += '{';
    for (int c = 0; c < n; ++c) {
      if (c) out += ',';
      out += keys[c];
      switch (sqlite3_column_type(s, c)) {
        case SQLITE_INTEGER:
          out.append(number, std::to_chars(number, number + sizeof number, sqlite3_column_int64(s, c)).ptr);
          break;
        case SQLITE_FLOAT: {
          // The JSON library's shortest form, which the page's JSON reads back exactly.
          const double d = sqlite3_column_double(s, c);
          if (std::isfinite(d)) out.append(number, nlohmann::detail::to_chars(number, number + sizeof number, d));
          else out += "null";
          break;
        }
        case SQLITE_TEXT:
          put_string(out, sqlite3_column_text(s, c), static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
          break;
        case SQLITE_BLOB: {
          const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(s, c));
          const int size = sqlite3_column_bytes(s, c);
          out += '[';
          for (int k = 0; k < size; ++k) {
            if (k) out += ',';
            out.append(number, std::to_chars(number, number + sizeof number, int{b[k]}).ptr);
          }
          out += ']';
          break;
        }
        default: out += "null";
      }
    }
    out += '}';
  }
  out += ']';
  sqlite3_finalize(s);
  return out;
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
  // Both warm, and the text is the JSON library's own of the same rows.
  const Json args = {{"db", db}, {"query", query}, {"values", {1}}};
  auto first = call(*bridge, "select", args);
  if (!first || !written_json_text(*first)) return std::fprintf(stderr, "the bridge answers no rows text\n"), 1;
  const std::string library = read_written(*first).dump(-1, ' ', true, Json::error_handler_t::replace);
  if (bare_select(raw, query, 1) != library) return std::fprintf(stderr, "the bare text is not the rows' JSON\n"), 1;

  Sides select;
  for (int i = 0; i < kSelectRounds; ++i) {
    Result<Json> answer = fail("");
    std::string text;
    auto ours = [&] {
      answer = call(*bridge, "select", args);
      return answer && written_json_text(*answer);
    };
    auto bare = [&] {
      text = bare_select(raw, query, 1);
      return !text.empty();
    };
    if (!timed_round(i, ours, bare, select)) return 1;
    const auto& written = *written_json_text(*answer);
    if (std::string_view(reinterpret_cast<const char*>(written.data()), written.size()) != text)
      return std::fprintf(stderr, "round %d: the two sides answer different bytes\n", i), 1;
  }
  sqlite3_close(raw);
  bridge.reset();
  fs::remove_all(dir);

  auto mo = spread(migration.ours), mb = spread(migration.bare), mr = spread(migration.ratio);
  auto so = spread(select.ours), sb = spread(select.bare), sr = spread(select.ratio);
  std::printf("fresh migration: %.2f ms, bare texts %.2f ms (medians of %d rounds)\n", mo.median, mb.median, kRounds);
  std::printf("select %d rows as JSON text: bridge %.2f ms, bare %.2f ms (medians of %d rounds)\n", kRows, so.median, sb.median, kSelectRounds);
  std::printf("migration ratio %.2f (min %.2f, max %.2f)\n", mr.median, mr.min, mr.max);
  std::printf("select ratio %.2f (min %.2f, max %.2f)\n", sr.median, sr.min, sr.max);
  return 0;
}
