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
  sql::Guard guard_;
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

}  // namespace
}  // namespace velmora::testing
