// The guard of the page's SQL on one connection: the page's statements meet its rules, the
// bridge's own statements on the same connection do not, and a refusal says why.
#include <gtest/gtest.h>

#include <string>

#include "base/sqlite.h"
#include "bridges/sql_guard.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

class SqlGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::Database::open(dir_.path() / "guarded.db", sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    guard_.install(db_);
    ASSERT_TRUE(db_.exec("CREATE TABLE t (x)"));
  }
  std::string as_page_select(std::string_view query) {
    sql::PageStatements page(guard_);
    auto s = db_.prepare(query);
    if (!s) return page.error(s.error());
    auto r = s->rows();
    return r ? r->dump() : page.error(r.error());
  }
  std::string as_bridge_select(std::string_view query) {
    auto r = db_.select(query);
    return r ? r->dump() : r.error();
  }
  // "ok", or the error a page statement gets.
  std::string as_page(std::string_view query) {
    sql::PageStatements page(guard_);
    auto s = db_.prepare(query);
    if (!s) return page.error(s.error());
    auto r = s->run();
    return r ? "ok" : page.error(r.error());
  }
  std::string as_bridge(std::string_view query) {
    auto r = db_.exec(query);
    return r ? "ok" : r.error();
  }

  TempDir dir_;
  sqlite::Database db_;
  // So short that any statement of more than a few thousand steps passes it.
  sql::Guard guard_{std::chrono::milliseconds(1)};
};

TEST_F(SqlGuard, ThePagesStatementsMeetTheRulesAndTheBridgesOwnDoNot) {
  const std::string kReadOnly = "the page may read only the pragmas data_version, foreign_key_check, integrity_check, "
                                "table_info and user_version";
  struct Case {
    std::string_view query;
    std::string page;    // what the page's statement gets
    std::string bridge;  // what the bridge's own gets
  };
  const Case cases[] = {
      {"BEGIN", "not authorized", "ok"},
      {"COMMIT", "not authorized", "ok"},
      {"SAVEPOINT s", "not authorized", "ok"},
      {"RELEASE s", "not authorized", "ok"},
      {"PRAGMA foreign_keys = OFF", "PRAGMA foreign_keys is not allowed: " + kReadOnly, "ok"},
      {"PRAGMA user_version = 3", "PRAGMA user_version is not allowed with a value: the page reads pragmas but never sets them",
       "ok"},
      {"PRAGMA user_version", "ok", "ok"},
      {"PRAGMA writable_schema = ON", "not authorized", "ok"},
      {"ATTACH ':memory:' AS other", "not authorized", "not authorized"},
      {"SELECT fts3_tokenizer('simple')", "The function fts3_tokenizer is not allowed: it reaches native code",
       "not authorized to use function: fts3_tokenizer"},
      {"INSERT INTO t VALUES (1)", "ok", "ok"},
      // Code left in the file runs on every connection that touches its table.
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM t; END",
       "CREATE TRIGGER is not allowed: the page leaves no code in the database", "ok"},
      {"CREATE TEMP TRIGGER tt AFTER INSERT ON t BEGIN DELETE FROM t; END",
       "CREATE TRIGGER is not allowed: the page leaves no code in the database", "ok"},
      {"CREATE VIEW v AS SELECT x FROM t", "CREATE VIEW is not allowed: the page leaves no code in the database", "ok"},
      {"CREATE TEMP VIEW tv AS SELECT 1", "CREATE VIEW is not allowed: the page leaves no code in the database", "ok"},
      {"CREATE VIRTUAL TABLE f5 USING fts5(body)",
       "CREATE VIRTUAL TABLE is not allowed: the page leaves no code in the database", "ok"},
      {"CREATE TABLE IF NOT EXISTS made (id INTEGER PRIMARY KEY, body TEXT NOT NULL DEFAULT '')", "ok", "ok"},
      {"CREATE INDEX IF NOT EXISTS made_body ON made(body)", "ok", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(as_page(c.query), c.page);
    EXPECT_EQ(as_bridge(c.query), c.bridge);
  }
}

TEST_F(SqlGuard, AReasonBelongsToTheStatementItRefused) {
  EXPECT_EQ(as_page("PRAGMA journal_mode = DELETE").substr(0, 36), "PRAGMA journal_mode is not allowed: ");
  // A later failure of another kind is SQLite's own, not the reason given before.
  EXPECT_EQ(as_page("INSERT INTO missing VALUES (1)"), "no such table: missing");
  EXPECT_EQ(as_page("SELEC 1"), R"(near "SELEC": syntax error)");
  // The first reason of a statement is the one it gets.
  EXPECT_EQ(as_page("SELECT * FROM pragma_journal_mode, pragma_foreign_keys").substr(0, 36),
            "PRAGMA journal_mode is not allowed: ");
}

TEST_F(SqlGuard, APageStatementStopsAtItsTimeLimitAndAfterTheStopEveryStatementDoes) {
  const std::string_view counting =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 1000000) SELECT count(*) AS c FROM n";
  EXPECT_EQ(as_page_select(counting), guard_.time_limit_text());
  EXPECT_EQ(guard_.time_limit_text(), "The statement was stopped: it ran longer than 1 ms, the most one statement may run");
  EXPECT_EQ(as_bridge_select(counting), R"([{"c":1000000}])");
  // Short statements are not looked at; the connection goes on.
  EXPECT_EQ(as_page_select("SELECT 1 AS one"), R"([{"one":1}])");
  // What no step bounds, the size of a value does.
  EXPECT_EQ(as_page_select("SELECT length(zeroblob(999999999)) AS n"), "string or blob too big");
  EXPECT_EQ(as_page_select("SELECT length(randomblob(600000000)) AS n"), "string or blob too big");

  guard_.stop();
  EXPECT_EQ(as_page_select(counting), sql::Guard::kClosingText);
  EXPECT_EQ(as_bridge_select(counting), "interrupted");
  EXPECT_EQ(as_page_select("SELECT 1 AS one"), R"([{"one":1}])");
}

TEST_F(SqlGuard, PrintfFormatsAsSQLitesOwnWithinItsBounds) {
  // One call of SQLite's printf writes a %c's precision a character at a time, and no step of the
  // statement comes in between: such fields are refused.
  const std::string refused = "A width or precision above 10000000 is not allowed in printf";
  const std::pair<std::string_view, std::string> bounded[] = {
      {"SELECT length(printf('%.*c', 999999999, 'x')) AS n", refused},
      {"SELECT length(format('%.*c', -999999999, 'x')) AS n", refused},
      {"SELECT length(printf('%999999999d', 1)) AS n", refused},
      {"SELECT length(printf('%s %-*.*f', 'a', 5, 99999999999, 1.5)) AS n", refused},
      {"SELECT length(printf('%!.10000001c', 'x')) AS n", refused},
      {"SELECT length(printf('%.*c', 10000000, 'x')) AS n", R"([{"n":10000000}])"},
      {"SELECT length(printf('%%999999999d %d', 7)) AS n", R"([{"n":13}])"},
  };
  for (const auto& [query, outcome] : bounded) {
    SCOPED_TRACE(query);
    EXPECT_EQ(as_page_select(query), outcome);
  }
  // Anything else formats exactly as SQLite's own printf does on a connection without the guard.
  auto plain = sqlite::Database::open(dir_.path() / "plain.db", sqlite::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(plain) << plain.error();
  const std::string_view formats[] = {
      "printf('%d|%5.2f|%-6s|%q|%Q|%w|%x|%c|%%|%,d', 42, 3.14159, 'ab', 'it''s', NULL, 'a\"b', 255, 'xyz', 1234567)",
      "format('%s and %s', 'one')",
      "printf('%.3s|%*d|%-*d|', 'abcdef', 6, 42, 4, 7)",
      "printf('%lld %llu %!.20g %e %g', 9223372036854775807, -1, 0.1, 1e300, 1e-7)",
      "printf(NULL)",
      "printf()",
      "printf('no conversions')",
      "printf('%z|%p', 'x', 1)",
      "printf('%.1000000c', 'y') = printf('%.1000000c', 'y')",
      "typeof(printf('%d', 'x'))",
  };
  for (auto f : formats) {
    SCOPED_TRACE(f);
    const std::string q = "SELECT " + std::string(f) + " AS v";
    auto want = plain->select(q);
    ASSERT_TRUE(want) << want.error();
    EXPECT_EQ(as_page_select(q), want->dump());
  }
}

}  // namespace
}  // namespace velmora::testing
