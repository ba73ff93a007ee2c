// The "sql" bridge as the page calls it: load, select, execute, batch and close.
// Threads: each database's worker runs the calls while the caller goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/sqlite.h"
#include "bridges/core_bridges.h"
#include "bridges/sql_bridge.h"
#include "bridges/sql_guard.h"
#include "migrations/migrations.h"
#include "support/bridge_call.h"
#include "sync_commands/db.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;

// The only URL the bridge is built for and the only one load accepts; every call below names it as
// its "db" argument, and any other URL is refused as not loaded or as invalid.
const std::string kDb = "sqlite:invoice.db";

// Each test gets a fresh data folder and a bridge built with every migration, set up on that
// folder and loaded, plus a probe table whose txt column has TEXT affinity, num has REAL affinity
// and "any" has no declared type.
class SqlBridge : public ::testing::Test {
 protected:
  // Setup must come before load: setup is handed the data folder, and a failed setup stops the
  // test with its own error text.
  void SetUp() override {
    bridge_ = make_sql_bridge(migrations::all(), kDb);
    auto r = bridge_->setup(AppHandle(dir_.path()));
    ASSERT_TRUE(r) << r.error();
    // Until load succeeds, every select or execute on kDb answers "database sqlite:invoice.db is
    // not loaded".
    ASSERT_TRUE(call(*bridge_, "load", {{"db", kDb}}));
    ok("execute", {{"db", kDb}, {"query", "CREATE TABLE probe (id INTEGER PRIMARY KEY, txt TEXT, num REAL, any)"}});
  }
  // Runs one bridge call through the support helper and returns its result unchanged, success or
  // error.
  Result<Json> sql(std::string_view method, const Json& args) { return call(*bridge_, method, args); }
  // Expects success but only records a failure with method, arguments and error text, returning a
  // null Json so the test goes on to its later checks.
  Json ok(std::string_view method, const Json& args) {
    auto r = sql(method, args);
    EXPECT_TRUE(r) << method << " " << args.dump() << ": " << r.error();
    return r ? *r : Json();
  }
  // Expects failure and returns its error text; on an unexpected success it returns "", so a
  // following EXPECT_EQ on the text fails as well.
  std::string err(std::string_view method, const Json& args) {
    auto r = sql(method, args);
    EXPECT_FALSE(r) << method << " " << args.dump() << " answered " << (r ? r->dump() : "");
    return r ? "" : r.error();
  }
  // select and execute always send a values array, empty when the query has no parameters.
  Json select(std::string q, Json values = Json::array()) {
    return ok("select", {{"db", kDb}, {"query", std::move(q)}, {"values", std::move(values)}});
  }
  Json execute(std::string q, Json values = Json::array()) {
    return ok("execute", {{"db", kDb}, {"query", std::move(q)}, {"values", std::move(values)}});
  }

  // Members are destroyed in reverse order, so bridge_ goes first and closes its database before
  // dir_ removes the folder holding it.
  TempDir dir_;
  std::unique_ptr<Bridge> bridge_;
};

// Each JSON value binds to one SQLite type: 12345.0 has no fraction so it binds as integer 12345,
// while 18446744073709551615 is above the int64 maximum 9223372036854775807 and binds as the real
// 1.8446744073709552e19; true and false bind as 1 and 0.
TEST_F(SqlBridge, BindsEachKindOfValue) {
  struct Case {
    Json value;
    std::string_view type;  // SQLite's typeof
    Json back;
  };
  // Each case is a value to bind, the type SQLite reports for it and the JSON it comes back as.
  const Case cases[] = {
      {nullptr, "null", nullptr},
      {42, "integer", 42},
      {-7, "integer", -7},
      {Json(12345.0), "integer", 12345},  // a whole double stays a whole number
      {1.5, "real", 1.5},
      {Json(9223372036854775807LL), "integer", Json(9223372036854775807LL)},
      {Json(18446744073709551615ULL), "real", Json(1.8446744073709552e19)},
      {true, "integer", 1},
      {false, "integer", 0},
      {"Grüße", "text", "Grüße"},
      {"", "text", ""},
  };
  // ?1 is used twice in one statement, so a single bound value answers both its type and its value
  // in one row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(select("SELECT typeof(?1) AS t, ?1 AS v", Json::array({c.value})),
              Json::array({Json{{"t", c.type}, {"v", c.back}}}));
  }
  // The case that matters for stored texts: 12345.0 into a TEXT column must not become '12345.0'.
  execute("INSERT INTO probe (txt, num) VALUES (?, ?)", Json::array({Json(12345.0), Json(95.0)}));
  // The integer 12345 bound into TEXT affinity is stored as '12345', while 95.0 in the REAL column
  // stays real and is answered as 95.0.
  EXPECT_EQ(select("SELECT txt, typeof(num) AS t, num FROM probe"),
            Json::parse(R"([{"txt":"12345","t":"real","num":95.0}])"));
  // An absent values list binds nothing.
  EXPECT_EQ(ok("select", {{"db", kDb}, {"query", "SELECT 1 AS one"}}), Json::parse(R"([{"one":1}])"));
}

// A blob comes back as an array of byte values (x'00ff10' as [0,255,16]) and text that is not
// valid UTF-8 has the bad byte replaced by U+FFFD; comparing the dumped text also compares the
// order of the keys.
TEST_F(SqlBridge, AnswersRowsKeyedByColumnInStatementOrder) {
  Json r = select("SELECT 1 AS i, 2.5 AS r, 'x' AS s, NULL AS n, x'00ff10' AS b, CAST(x'41ff42' AS TEXT) AS bad, "
                  "'z' AS a");
  EXPECT_EQ(r.dump(),
            Json::parse(R"([{"i":1,"r":2.5,"s":"x","n":null,"b":[0,255,16],"bad":"A\uFFFDB","a":"z"}])").dump());
  // A query with no rows answers an empty array, not null.
  EXPECT_EQ(select("SELECT * FROM probe"), Json::array());
  // "SELECT *" follows the stored column order.
  execute("INSERT INTO users (name) VALUES ('Ann')");
  // users is made by the migrations, so its column list is the one they leave after all of them
  // ran.
  Json user = select("SELECT * FROM users")[0];
  std::vector<std::string> keys;
  // items() walks the object's keys in its own order, which is what the expected list checks.
  for (auto& [k, _] : user.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "created_at", "updated_at", "onboarding_completed", "uuid",
                                            "is_deleted"}));
}

// One INSERT of two rows reports both changed rows, and lastInsertId is the rowid of the last of
// them, here 2.
TEST_F(SqlBridge, ExecuteAnswersChangedRowsAndLastInsertedId) {
  EXPECT_EQ(execute("INSERT INTO probe (txt) VALUES (?), (?)", Json::array({"a", "b"})),
            Json::parse(R"({"rowsAffected":2,"lastInsertId":2})"));
  // Both probe rows match, so 2; the WHERE id = 99 update matches none and reports 0.
  EXPECT_EQ(execute("UPDATE probe SET num = 1")["rowsAffected"], 2);
  EXPECT_EQ(execute("UPDATE probe SET num = 1 WHERE id = 99")["rowsAffected"], 0);
  // Statements that change no rows do not repeat the previous count.
  EXPECT_EQ(execute("CREATE TABLE IF NOT EXISTS other (x)")["rowsAffected"], 0);
  // A SELECT sent through execute reports 0, and the DELETE that follows removes the two rows
  // inserted first.
  EXPECT_EQ(execute("SELECT * FROM probe")["rowsAffected"], 0);
  EXPECT_EQ(execute("DELETE FROM probe")["rowsAffected"], 2);
}

// Each refused call is checked by its exact text; afterwards probe and users are still empty and
// the VACUUM INTO copy was never written.
TEST_F(SqlBridge, RefusesBadInputWithAClearErrorAndChangesNothing) {
  // A second temporary folder gives VACUUM INTO an absolute target outside the data folder, whose
  // absence is checked after the loop.
  TempDir outside;
  const fs::path copy = outside.path() / "velmora-copy.db";
  struct Case {
    std::string_view method;
    Json args;
    std::string_view error;
  };
  // SQLite's own errors (syntax, missing table, NOT NULL) pass through unchanged; the bridge adds
  // its own texts for several statements, no statement, a wrong value count, an object value, a
  // NUL, refused statements and bad arguments.
  const Case cases[] = {
      {"select", {{"db", kDb}, {"query", "SELEC 1"}}, R"(near "SELEC": syntax error)"},
      {"select", {{"db", kDb}, {"query", "SELECT * FROM missing"}}, "no such table: missing"},
      {"execute", {{"db", kDb}, {"query", "INSERT INTO users (name) VALUES (NULL)"}}, "NOT NULL constraint failed: users.name"},
      {"execute", {{"db", kDb}, {"query", "INSERT INTO probe (txt) VALUES ('one'); DELETE FROM users"}},
       "The query holds more than one statement; send each statement on its own"},
      {"execute", {{"db", kDb}, {"query", "INSERT INTO probe (txt) VALUES ('one'); nonsense"}},
       "The query holds more than one statement; send each statement on its own"},
      {"execute", {{"db", kDb}, {"query", "  ;; -- nothing"}}, "The query holds no statement"},
      {"execute", {{"db", kDb}, {"query", "INSERT INTO probe (txt, num) VALUES (?, ?)"}, {"values", {"a"}}},
       "The statement takes 2 values but 1 was given"},
      {"execute", {{"db", kDb}, {"query", "INSERT INTO probe (txt) VALUES (?)"}, {"values", {Json{{"a", 1}}}}},
       "Unsupported value at position 1: object cannot be bound; pass a string, number, boolean or null"},
      {"execute", {{"db", kDb}, {"query", "INSERT INTO probe (txt) VALUES (?)"}, {"values", "a"}},
       "invalid args `values` for command `sql.execute`: invalid type: string, expected an array"},
      // Text after a NUL would be dropped without a word.
      {"execute", {{"db", kDb}, {"query", std::string("INSERT INTO probe (txt) VALUES ('one')\0; DELETE FROM users", 56)}},
       "The query holds a NUL character"},
      {"select", {{"db", kDb}, {"query", std::string("SELECT 1\0", 9)}}, "The query holds a NUL character"},
      // Transactions are the bridge's own; one left open would make every later batch fail.
      {"execute", {{"db", kDb}, {"query", "BEGIN"}}, "not authorized"},
      {"execute", {{"db", kDb}, {"query", "BEGIN IMMEDIATE TRANSACTION"}}, "not authorized"},
      {"execute", {{"db", kDb}, {"query", "COMMIT"}}, "not authorized"},
      {"execute", {{"db", kDb}, {"query", "SAVEPOINT s1"}}, "not authorized"},
      {"select", {{"db", kDb}, {"query", "ROLLBACK"}}, "not authorized"},
      {"execute", {{"db", kDb}, {"query", "PRAGMA writable_schema = ON"}}, "not authorized"},
      {"execute", {{"db", kDb}, {"query", "pragma main.Writable_Schema=1"}}, "not authorized"},
      {"execute", {{"db", kDb}, {"query", "ATTACH 'elsewhere.db' AS x"}}, "not authorized"},
      {"execute", {{"db", kDb}, {"query", "VACUUM INTO '" + copy.string() + "'"}}, "authorization denied"},
      {"select", {{"query", "SELECT 1"}}, "invalid args `db` for command `sql.select`: command sql.select missing required key db"},
      {"select", {{"db", kDb}}, "invalid args `query` for command `sql.select`: command sql.select missing required key query"},
      {"select", {{"db", "sqlite:other.db"}, {"query", "SELECT 1"}}, "database sqlite:other.db is not loaded"},
      {"drop", {{"db", kDb}}, "unknown sql call drop"},
  };
  // SCOPED_TRACE labels each failure with the method and the arguments that caused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    EXPECT_EQ(err(c.method, c.args), c.error);
  }
  // None of the refused statements left a row behind.
  EXPECT_EQ(select("SELECT count(*) AS n FROM probe")[0]["n"], 0);
  EXPECT_EQ(select("SELECT count(*) AS n FROM users")[0]["n"], 0);
  EXPECT_FALSE(fs::exists(copy));
  // No transaction was left open: a batch still runs as one.
  EXPECT_EQ(ok("batch", {{"db", kDb}, {"statements", Json::parse(R"j([{"query": "INSERT INTO probe (txt) VALUES ('b')"}])j")}}),
            Json::parse(R"([{"rowsAffected":1,"lastInsertId":1}])"));
  // Trailing blanks, semicolons and comments are not another statement.
  EXPECT_EQ(select("SELECT 1 AS one;  ; -- done\n"), Json::parse(R"([{"one":1}])"));
}

// A statement the page sends, through each of the three ways it can send one.
struct PageSql {
  // One of "select", "execute" or "batch", the three calls that carry SQL from the page.
  std::string_view way;
  // A batch wraps the query as its only statement, with no values; select and execute carry it
  // directly.
  Json args(const std::string& query) const {
    if (way == "batch") return {{"db", kDb}, {"statements", Json::array({Json{{"query", query}}})}};
    return {{"db", kDb}, {"query", query}};
  }
};
// Every guard case below runs once through each of these three ways.
constexpr PageSql kWays[] = {{"select"}, {"execute"}, {"batch"}};

// The exact refusal text for the tokenizer function, however its name is spelled or nested.
const std::string kFts3 = "The function fts3_tokenizer is not allowed: it reaches native code";
std::string not_readable(std::string_view name) {
  return "PRAGMA " + std::string(name) +
         " is not allowed: the page may read only the pragmas data_version, foreign_key_check, integrity_check, "
         "table_info and user_version";
}
std::string not_settable(std::string_view name) {
  return "PRAGMA " + std::string(name) + " is not allowed with a value: the page reads pragmas but never sets them";
}

// Each case is sent three times, once per way, and must be refused in all three; afterwards the
// checks show that nothing any of them asked for took effect.
TEST_F(SqlBridge, ThePagesSqlReachesNoNativeCodeAndChangesNoSettingOfTheFile) {
  // Each pair is a query and the exact error it must get.
  const std::pair<std::string, std::string> cases[] = {
      // fts3_tokenizer answers a library address with one argument and installs a tokenizer at
      // any address with two.
      {"SELECT hex(fts3_tokenizer('simple'))", kFts3},
      {"SELECT fts3_tokenizer('evil', X'4141414141414141')", kFts3},
      {"select FTS3_TOKENIZER('porter')", kFts3},
      {"  SeLeCt /* a */ Fts3_Tokenizer\n(\t'simple' ) -- b", kFts3},
      {"SELECT \"fts3_tokenizer\"('simple')", kFts3},
      {"WITH t(p) AS (SELECT fts3_tokenizer('simple')) SELECT hex(p) FROM t", kFts3},
      {"SELECT * FROM (SELECT fts3_tokenizer('simple') AS p)", kFts3},
      {"INSERT INTO probe (any) SELECT fts3_tokenizer('simple')", kFts3},
      {"SELECT 1 WHERE fts3_tokenizer('simple') IS NOT NULL", kFts3},
      // Pragmas that change how the file is locked, written or checked, in any spelling.
      {"PRAGMA locking_mode=EXCLUSIVE", not_readable("locking_mode")},
      {"pragma Locking_Mode = exclusive", not_readable("Locking_Mode")},
      {"PRAGMA main.locking_mode = EXCLUSIVE;", not_readable("locking_mode")},
      {"/* x */ PRAGMA\n\tlocking_mode", not_readable("locking_mode")},
      {"PRAGMA foreign_keys=OFF", not_readable("foreign_keys")},
      {"PRAGMA foreign_keys", not_readable("foreign_keys")},
      {"PRAGMA schema_version=1", not_readable("schema_version")},
      {"PRAGMA journal_mode=DELETE", not_readable("journal_mode")},
      {"SELECT * FROM pragma_journal_mode", not_readable("journal_mode")},
      {"WITH m AS (SELECT * FROM pragma_journal_mode) SELECT * FROM m", not_readable("journal_mode")},
      {"PRAGMA temp_store_directory='/tmp'", not_readable("temp_store_directory")},
      {"PRAGMA query_only=1", not_readable("query_only")},
      {"PRAGMA mmap_size=268435456", not_readable("mmap_size")},
      {"PRAGMA cache_size=-1000000", not_readable("cache_size")},
      {"PRAGMA synchronous=OFF", not_readable("synchronous")},
      {"PRAGMA wal_checkpoint(TRUNCATE)", not_readable("wal_checkpoint")},
      {"PRAGMA database_list", not_readable("database_list")},
      {"PRAGMA no_such_pragma", not_readable("no_such_pragma")},
      // The readable ones, set.
      {"PRAGMA user_version=5", not_settable("user_version")},
      {"PRAGMA User_Version = 5", not_settable("User_Version")},
      {"PRAGMA user_version(5)", not_settable("user_version")},
      {"PRAGMA data_version=3", not_settable("data_version")},
      // Refusals of before keep their texts.
      {"PRAGMA writable_schema = ON", "not authorized"},
      {"ATTACH 'elsewhere.db' AS x", "not authorized"},
      {"SAVEPOINT s", "not authorized"},
  };
  // Ways outer, cases inner, so a failure trace names both the way and the query.
  for (const auto& way : kWays) {
    for (const auto& [query, error] : cases) {
      SCOPED_TRACE(std::string(way.way) + ": " + query);
      EXPECT_EQ(err(way.way, way.args(query)), error);
    }
  }
  // Nothing of it took hold: no row, the settings as they were, and another connection on the
  // file (as the sync commands open one) writes at once.
  EXPECT_EQ(select("SELECT count(*) AS n FROM probe")[0]["n"], 0);
  // user_version still reads 0, so none of the set forms ran.
  EXPECT_EQ(select("PRAGMA user_version"), Json::parse(R"([{"user_version":0}])"));
  // foreign_keys=OFF was refused, so a customer whose created_by names no user still fails its
  // foreign key.
  EXPECT_EQ(err("execute", {{"db", kDb}, {"query", "INSERT INTO customers (name, created_by) VALUES ('x', 42)"}}),
            "FOREIGN KEY constraint failed");
  // A second connection on the same file, opened outside the bridge.
  auto other = sqlite::Database::open(dir_.path() / "invoice.db");
  ASSERT_TRUE(other) << other.error();
  // With a busy timeout of 0, a lock still held on the file, for instance by an exclusive locking
  // mode, makes the insert fail at once instead of waiting.
  sqlite3_busy_timeout(other->get(), 0);
  run(*other, "INSERT INTO users (name) VALUES ('Ann')");
  // The journal mode is still WAL after the refused journal_mode=DELETE.
  EXPECT_EQ(rows(*other, "PRAGMA journal_mode")[0]["journal_mode"], "wal");
}

// A trigger or view in the file (made by another program: the page makes none) that calls the
// tokenizer function is refused on the page's connection and on the sync engine's.
TEST_F(SqlBridge, ATriggerOrViewInTheFileThatCallsFts3TokenizerNeverRunsIt) {
  {
    // The trigger and view are written by a connection of their own inside a block, which closes
    // it before the bridge runs any call.
    auto maker = sqlite::Database::open(dir_.path() / "invoice.db");
    ASSERT_TRUE(maker) << maker.error();
    run(*maker, "CREATE TRIGGER boom AFTER INSERT ON probe BEGIN SELECT fts3_tokenizer('evil', X'4141414141414141'); END");
    run(*maker, "CREATE VIEW peek AS SELECT hex(fts3_tokenizer('simple')) AS p");
  }
  // Through each way, the insert fires the trigger and is refused by the guard's text, while the
  // view is refused by SQLite's own text.
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.way);
    EXPECT_EQ(err(way.way, way.args("INSERT INTO probe (txt) VALUES ('x')")), kFts3);
    // SQLite refuses it in a view before the guard is asked.
    EXPECT_EQ(err(way.way, way.args("SELECT p FROM peek")), "unsafe use of fts3_tokenizer()");
  }
  // The refused insert left no row, so the trigger's statement and the insert went together.
  EXPECT_EQ(select("SELECT count(*) AS n FROM probe")[0]["n"], 0);
  // A connection without the page's guard (the sync engine's) refuses the function in the schema.
  auto other = sync_commands::open_database(dir_.path() / "invoice.db");
  ASSERT_TRUE(other) << other.error();
  auto fired = other->execute("INSERT INTO probe (txt) VALUES ('y')");
  ASSERT_FALSE(fired);
  EXPECT_EQ(fired.error(), "unsafe use of fts3_tokenizer()");
}

// Triggers, views and virtual tables, permanent or temporary and with or without IF NOT EXISTS,
// are all refused, and the schema is compared before and after to show none was made.
TEST_F(SqlBridge, ThePageLeavesNoCodeInTheDatabase) {
  const std::string_view made[] = {
      "CREATE TRIGGER t1 AFTER INSERT ON probe BEGIN DELETE FROM users; END",
      "CREATE TRIGGER IF NOT EXISTS t2 BEFORE UPDATE ON invoices BEGIN SELECT 1; END",
      "create temp trigger t3 after delete on probe begin select 1; end",
      "CREATE TEMPORARY TRIGGER t4 BEFORE INSERT ON main.users FOR EACH ROW WHEN 1 BEGIN SELECT 1; END",
      "CREATE VIEW v1 AS SELECT * FROM users",
      "CREATE VIEW IF NOT EXISTS v2 (a) AS SELECT 1",
      "CREATE TEMP VIEW v3 AS SELECT 1",
      "CREATE VIRTUAL TABLE f3 USING fts3(body, tokenize=simple)",
      "CREATE VIRTUAL TABLE f4 USING fts4(body)",
      "CREATE VIRTUAL TABLE IF NOT EXISTS f5 USING fts5(body)",
      "CREATE VIRTUAL TABLE r USING rtree(id, minx, maxx)",
      "CREATE VIRTUAL TABLE evil USING fts3(tokenize=evil)",
  };
  // Reading sqlite_temp_master as well catches temporary triggers and views, which sqlite_master
  // does not list.
  auto schema = [&] { return select("SELECT type, name FROM sqlite_master UNION ALL SELECT type, name FROM sqlite_temp_master ORDER BY 1, 2"); };
  const Json before = schema();
  for (const auto& way : kWays) {
    for (auto query : made) {
      SCOPED_TRACE(std::string(way.way) + ": " + std::string(query));
      // Only the end of the text is checked, since the start names the kind of object refused.
      const std::string e = err(way.way, way.args(std::string(query)));
      EXPECT_TRUE(e.ends_with(" is not allowed: the page leaves no code in the database")) << e;
    }
  }
  EXPECT_EQ(schema(), before);
  // The interface's own outbox table and the tables and indexes it may make still go in.
  const std::string outbox =
      "CREATE TABLE IF NOT EXISTS sync_outbox (\n    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    message_id TEXT UNIQUE NOT NULL,\n    entity_uuid TEXT NOT NULL,\n    entity_type TEXT NOT NULL,\n"
      "    operation TEXT NOT NULL,\n    payload TEXT NOT NULL,\n    hlc_wall_time INTEGER NOT NULL,\n"
      "    hlc_logical INTEGER NOT NULL,\n    attempts INTEGER NOT NULL DEFAULT 0,\n    last_attempt_at TEXT,\n"
      "    created_at TEXT NOT NULL\n)";
  // Plain tables, CHECK and DEFAULT expressions and an index on an expression still pass; IF NOT
  // EXISTS lets each of the three ways run them again without error.
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.way);
    ok(way.way, way.args(outbox));
    ok(way.way, way.args("CREATE TABLE IF NOT EXISTS scratch (a TEXT CHECK (length(a) < 10), b DEFAULT (upper('x')))"));
    ok(way.way, way.args("CREATE INDEX IF NOT EXISTS scratch_a ON scratch(lower(a))"));
  }
}

TEST_F(SqlBridge, ThePagesReadsOfPragmasPass) {
  execute("INSERT INTO users (name) VALUES ('Ann')");
  struct Case {
    std::string query;
    Json rows;
  };
  const Case cases[] = {
      {"PRAGMA user_version", Json::parse(R"([{"user_version":0}])")},
      {"pragma USER_VERSION;", Json::parse(R"([{"user_version":0}])")},
      {"SELECT name FROM pragma_table_info('probe') WHERE pk = 1", Json::parse(R"([{"name":"id"}])")},
      {"SELECT count(*) AS n FROM pragma_table_info(?)", Json::parse(R"([{"n":4}])")},
      {"PRAGMA table_info(probe)", Json()},
      {"PRAGMA integrity_check", Json::parse(R"([{"integrity_check":"ok"}])")},
      {"PRAGMA integrity_check(1)", Json::parse(R"([{"integrity_check":"ok"}])")},
      {"PRAGMA foreign_key_check", Json::array()},
      {"PRAGMA foreign_key_check(customers)", Json::array()},
      {"SELECT (SELECT data_version FROM pragma_data_version) > 0 AS v, count(*) AS n FROM users",
       Json::parse(R"([{"v":1,"n":1}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Json values = c.query.find('?') != std::string::npos ? Json::array({"probe"}) : Json::array();
    Json got = ok("select", {{"db", kDb}, {"query", c.query}, {"values", values}});
    if (!c.rows.is_null()) EXPECT_EQ(got, c.rows);
    else EXPECT_EQ(got.size(), 4u);
    // A batch answers one result per statement, so a one-statement batch answers [got].
    Json batch = ok("batch", {{"db", kDb}, {"statements", Json::array({Json{{"query", c.query}, {"values", values}}})}});
    EXPECT_EQ(batch, Json::array({got}));
  }
}

TEST_F(SqlBridge, AnAnswerLargerThanItsLimitFailsBeforeItIsWritten) {
#if defined(__SANITIZE_THREAD__)
  // This file runs under ThreadSanitizer for its workers; writing 256 MiB under it takes minutes.
  GTEST_SKIP() << "no threads of its own";
#endif
  // The exact text the bridge answers for any answer that would exceed the limit.
  const std::string too_large(velmora::sql::kAnswerTooLarge);
  // The error, or how large the answer was (an answer of this size is no test output).
  auto outcome = [&](std::string_view way, const Json& args) -> std::string {
    // Answers the error text, or only the written size so a huge answer is never printed.
    auto r = sql(way, args);
    return r ? "<answered " + std::to_string(r->dump().size()) + " bytes>" : r.error();
  };
  // One value larger than the limit, of each kind that carries bytes, is refused before a byte
  // of it is copied (a blob of n zeros is 2n + 1 characters; SQLite holds up to 1e9 bytes).
  for (std::string_view way : {"select", "batch"}) {
    SCOPED_TRACE(way);
    const PageSql page{way};
    // A text cast of a zero blob checks the same refusal for text values, not only blobs.
    EXPECT_EQ(outcome(way, page.args("SELECT zeroblob(150000000) AS b")), too_large);
    EXPECT_EQ(outcome(way, page.args("SELECT CAST(zeroblob(270000000) AS TEXT) AS t")), too_large);
  }
  // Rows without end stop at the limit.
  EXPECT_EQ(outcome("select", PageSql{"select"}.args("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                                                     "SELECT i, printf('%.1000000c', 'x') AS t FROM n")),
            too_large);
  // A batch is one answer: its statements add up, and a refused one ends it as a whole.
  execute("INSERT INTO probe (txt) VALUES ('kept')");
  // The DELETE runs first and the two blobs together exceed the limit, so the whole batch is
  // refused and the DELETE undone, which the following select shows by finding 'kept'.
  EXPECT_EQ(outcome("batch", {{"db", kDb},
                              {"statements", Json::parse(R"j([{"query": "DELETE FROM probe"},
                                                              {"query": "SELECT zeroblob(70000000) AS a"},
                                                              {"query": "SELECT zeroblob(70000000) AS b"}])j")}}),
            too_large);
  EXPECT_EQ(select("SELECT txt FROM probe"), Json::parse(R"([{"txt":"kept"}])"));
  // Just below the limit is answered, the text no larger than the limit.
  const std::int64_t n = (static_cast<std::int64_t>(velmora::sql::kMaxAnswerBytes) - 32) / 2;
  // The call is made directly rather than through call so the answer keeps its written text, which
  // written_json_text then exposes.
  auto done = std::make_shared<std::promise<Result<Json>>>();
  auto answer = done->get_future();
  bridge_->call("select", {{"db", kDb}, {"query", "SELECT zeroblob(?) AS b"}, {"values", {n}}},
                [done](Result<Json> r) { done->set_value(std::move(r)); });
  auto big = answer.get();
  ASSERT_TRUE(big) << big.error();
  // A null pointer here would mean the answer carried no written text.
  const auto* text = written_json_text(*big);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->size(), static_cast<std::size_t>(2 * n + 9));  // [{"b":[0,...,0]}]
  EXPECT_LE(text->size(), velmora::sql::kMaxAnswerBytes);
}

// Every kind of text, including NUL, control characters and invalid UTF-8, is written exactly as
// the Json writer with the replace handler writes it.
TEST_F(SqlBridge, RowsAreWrittenAsTheJsonWriterWritesThem) {
  // Texts of every kind of character, numbers at their edges, a repeated column name.
  const std::string texts[] = {"plain", "", "quote \" backslash \\ slash /", "tab\tnew\nline\rcr\b\f",
                               std::string("nul \0 and \x01 \x1f \x7f"sv), "Grüße – €", "😀 𝄞",
                               "bad \xff\xfe bytes \xc3"};
  for (const auto& t : texts) {
    SCOPED_TRACE(Json(t).dump(-1, ' ', true, Json::error_handler_t::replace));
    // Casting through BLOB and back to TEXT hands SQLite the bytes unchanged, including the NUL.
    Json written = ok("select", {{"db", kDb}, {"query", "SELECT CAST(? AS BLOB) AS b, CAST(CAST(? AS BLOB) AS TEXT) AS t"},
                                 {"values", Json::array({t, t})}});
    EXPECT_EQ(written[0]["t"], Json::parse(Json(t).dump(-1, ' ', true, Json::error_handler_t::replace)));
  }
  // 1e300 * 10 gives 1e301, -0.0 keeps its sign, 95.0 keeps its .0, and the repeated column name a
  // ends up with the later value 2.
  Json numbers = select("SELECT 9223372036854775807 AS max, -9223372036854775808 AS min, 0.1 AS tenth, "
                        "1e300 * 10 AS huge, -0.0 AS nz, 95.0 AS whole, 1.5e-7 AS small, 1 AS a, 2 AS a");
  EXPECT_EQ(numbers.dump(), R"([{"max":9223372036854775807,"min":-9223372036854775808,"tenth":0.1,"huge":1e+301,)"
                            R"("nz":-0.0,"whole":95.0,"small":1.5e-07,"a":2}])");
  // 1e999 overflows to infinity, which is written as null.
  EXPECT_EQ(select("SELECT 1e999 AS inf"), Json::parse(R"([{"inf":null}])"));
}

// Any URL other than sqlite:invoice.db is refused with a text starting "Invalid database URL" and
// the URL, whether it points up, to an absolute path, into a subfolder, is empty, uses a backslash
// or another scheme, or has no scheme.
TEST_F(SqlBridge, LoadsOnlyTheApplicationsDatabase) {
  TempDir elsewhere;
  const fs::path absolute = elsewhere.path() / "abs.db";
  const std::string paths[] = {"sqlite:../outside.db", "sqlite:" + absolute.string(), "sqlite:sub/x.db", "sqlite:",
                               "sqlite:..", "sqlite:a\\b.db", "postgres:invoice.db", "invoice.db"};
  for (const auto& url : paths) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(err("load", {{"db", url}}).starts_with("Invalid database URL " + url + ": "));
  }
  // None of the refused URLs made a file.
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "outside.db"));
  EXPECT_FALSE(fs::exists(absolute));
  // The other files of the data folder are never opened, nor created, as databases.
  for (std::string name : {"scratch.db", "vault-password.hold", ".encryption_key", "settings.json", "invoice.db-wal"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(err("load", {{"db", "sqlite:" + name}}),
              "Invalid database URL sqlite:" + name + ": only sqlite:invoice.db can be opened");
    // invoice.db-wal is not checked because the loaded WAL-mode database already keeps that file
    // beside itself.
    if (name != "invoice.db-wal") {
      EXPECT_FALSE(fs::exists(dir_.path() / name));
    }
  }
  // Loading again answers the same handle.
  EXPECT_EQ(ok("load", {{"db", kDb}}), kDb);
}

// Writes answer rowsAffected and lastInsertId, the select answers its rows, and lastInsertId stays
// 2 after the UPDATE because no row was inserted since.
TEST_F(SqlBridge, BatchIsAllOrNothing) {
  Json done = ok("batch", {{"db", kDb},
                           {"statements", Json::parse(R"j([
                              {"query": "INSERT INTO probe (txt) VALUES (?)", "values": ["a"]},
                              {"query": "INSERT INTO probe (txt) VALUES (?)", "values": ["b"]},
                              {"query": "\n  Select txt FROM probe ORDER BY id"},
                              {"query": "UPDATE probe SET num = 2"}])j")}});
  EXPECT_EQ(done, Json::parse(R"j([{"rowsAffected":1,"lastInsertId":1},{"rowsAffected":1,"lastInsertId":2},
                                   [{"txt":"a"},{"txt":"b"}],{"rowsAffected":2,"lastInsertId":2}])j"));
  struct Case {
    std::string_view name;
    Json statements;
    std::string_view error;
  };
  // Each batch fails at some statement, and any earlier statement in it must be undone along with
  // it.
  const Case cases[] = {
      {"failing statement",
       Json::parse(R"j([{"query": "INSERT INTO probe (txt) VALUES ('c')"}, {"query": "DELETE FROM probe"},
                       {"query": "INSERT INTO users (name) VALUES (NULL)"}])j"),
       "NOT NULL constraint failed: users.name"},
      {"statement ends the transaction",
       Json::parse(R"([{"query": "DELETE FROM probe"}, {"query": "COMMIT"}])"), "not authorized"},
      {"two statements in one", Json::parse(R"([{"query": "DELETE FROM probe; DELETE FROM users"}])"),
       "The query holds more than one statement; send each statement on its own"},
      {"statement without query", Json::parse(R"([{"query": "DELETE FROM probe"}, {"values": []}])"),
       "invalid args `statements` for command `sql.batch`: statement 2 has no query text"},
  };
  // After each refused batch the table still holds only a and b with num 2.0, so nothing of the
  // failed batch remained.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(err("batch", {{"db", kDb}, {"statements", c.statements}}), c.error);
    EXPECT_EQ(select("SELECT txt, num FROM probe ORDER BY id"), Json::parse(R"([{"txt":"a","num":2.0},{"txt":"b","num":2.0}])"));
  }
  // The connection is usable afterwards, outside any transaction.
  EXPECT_EQ(ok("batch", {{"db", kDb}, {"statements", Json::array()}}), Json::array());
}

TEST_F(SqlBridge, BatchAnswersRowsForEveryStatementThatReturnsThem) {
  execute("INSERT INTO probe (txt) VALUES ('a')");
  Json done = ok("batch", {{"db", kDb},
                           {"statements", Json::parse(R"j([
                              {"query": "WITH t AS (SELECT txt FROM probe) SELECT txt FROM t"},
                              {"query": "-- the text\n/* first */ SELECT txt FROM probe"},
                              {"query": "INSERT INTO probe (txt) VALUES ('b') RETURNING id"},
                              {"query": "VALUES (7)"},
                              {"query": "PRAGMA user_version"},
                              {"query": "UPDATE probe SET num = 1"},
                              {"query": "SELECT txt FROM probe WHERE id = 99"}])j")}});
  // SQLite names the single VALUES column column1.
  EXPECT_EQ(done, Json::parse(R"j([[{"txt":"a"}], [{"txt":"a"}], [{"id":2}], [{"column1":7}], [{"user_version":0}],
                                   {"rowsAffected":2,"lastInsertId":2}, []])j"));
}

// 200 inserts are queued without waiting; each callback records the thread it ran on in its own
// slot, which is read only after that call's future is ready.
TEST_F(SqlBridge, CallsOfOneDatabaseKeepTheirOrderAndAnswerFromItsWorker) {
  const int n = 200;
  std::vector<std::future<Result<Json>>> answers;
  std::vector<std::thread::id> threads(n);
  for (int i = 0; i < n; ++i) {
    auto done = std::make_shared<std::promise<Result<Json>>>();
    answers.push_back(done->get_future());
    // The ids are given explicitly, 1 to 200, so each answer's lastInsertId is its own i + 1.
    bridge_->call("execute",
                  {{"db", kDb}, {"query", "INSERT INTO probe (id, txt) VALUES (?, ?)"}, {"values", {i + 1, std::to_string(i)}}},
                  [done, &threads, i](Result<Json> r) {
                    threads[i] = std::this_thread::get_id();
                    done->set_value(std::move(r));
                  });
  }
  for (int i = 0; i < n; ++i) {
    // A 20 second wait per answer makes a stalled worker fail the test instead of hanging it.
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto r = answers[i].get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["lastInsertId"], i + 1);
    // Every answer arrives on a thread other than the test's.
    EXPECT_NE(threads[i], std::this_thread::get_id());
  }
  EXPECT_EQ(select("SELECT count(*) AS n, max(id) AS m FROM probe"), Json::parse(R"([{"n":200,"m":200}])"));
}

// close of a named database answers true, and a second close of it answers not loaded.
TEST_F(SqlBridge, CloseEndsTheConnectionUntilTheNextLoad) {
  execute("INSERT INTO probe (txt) VALUES ('kept')");
  EXPECT_EQ(ok("close", {{"db", kDb}}), true);
  EXPECT_EQ(err("select", {{"db", kDb}, {"query", "SELECT 1"}}), "database sqlite:invoice.db is not loaded");
  EXPECT_EQ(err("close", {{"db", kDb}}), "database sqlite:invoice.db is not loaded");
  // Loading again checks the history once more and finds the data.
  EXPECT_EQ(ok("load", {{"db", kDb}}), kDb);
  EXPECT_EQ(select("SELECT txt FROM probe"), Json::parse(R"([{"txt":"kept"}])"));
  // Without a name, every open database closes.
  EXPECT_EQ(ok("close", Json::object()), true);
  EXPECT_EQ(err("select", {{"db", kDb}, {"query", "SELECT 1"}}), "database sqlite:invoice.db is not loaded");
  EXPECT_EQ(ok("close", Json::object()), true);
}

// A folder at the database's name makes the open fail, and the failed load leaves no entry behind,
// so select still says not loaded.
TEST_F(SqlBridge, AFailedLoadIsNotKept) {
  // While the database's name is a folder it cannot be opened; once it is back, the next load succeeds.
  EXPECT_EQ(ok("close", {{"db", kDb}}), true);
  fs::rename(dir_.path() / "invoice.db", dir_.path() / "moved.db");
  fs::create_directory(dir_.path() / "invoice.db");
  // Only the start of the text is checked, since the rest comes from the failed open.
  EXPECT_EQ(err("load", {{"db", kDb}}).find("Failed to open database"), 0u);
  EXPECT_EQ(err("select", {{"db", kDb}, {"query", "SELECT 1"}}), "database sqlite:invoice.db is not loaded");
  fs::remove(dir_.path() / "invoice.db");
  fs::rename(dir_.path() / "moved.db", dir_.path() / "invoice.db");
  // With the file restored the load succeeds, and probe is found with its 0 rows.
  EXPECT_EQ(ok("load", {{"db", kDb}}), kDb);
  EXPECT_EQ(select("SELECT count(*) AS n FROM probe"), Json::parse(R"([{"n":0}])"));
}

// A held batch answers {results, hold}: its results as usual and a handle the commit must present;
// until then another connection sees none of its rows.
TEST_F(SqlBridge, AHeldBatchIsSeenNowhereUntilItCommitsWithItsRows) {
  auto other = sqlite::Database::open(dir_.path() / "invoice.db");
  ASSERT_TRUE(other) << other.error();
  auto count = [&] { return rows(*other, "SELECT count(*) AS n FROM probe")[0]["n"].get<std::int64_t>(); };
  auto insert = [](std::string_view text) {
    return Json{{"query", "INSERT INTO probe (txt) VALUES (?)"}, {"values", {std::string(text)}}};
  };
  Json held = ok("batch", {{"db", kDb}, {"hold", true},
                           {"statements", {insert("write"), Json{{"query", "SELECT id, txt FROM probe"}}}}});
  EXPECT_EQ(held["results"], Json::parse(R"([{"rowsAffected":1,"lastInsertId":1},[{"id":1,"txt":"write"}]])"));
  ASSERT_TRUE(held["hold"].is_number_unsigned()) << held.dump();
  EXPECT_EQ(count(), 0);
  // A call made meanwhile runs after the commit.
  std::promise<Result<Json>> later;
  // This select is queued behind the held write and is answered only after the commit.
  bridge_->call("select", {{"db", kDb}, {"query", "SELECT txt FROM probe ORDER BY id"}},
                [&](Result<Json> r) { later.set_value(std::move(r)); });
  // The commit runs its own statements in the same transaction, so both rows arrive together.
  EXPECT_EQ(ok("commit", {{"db", kDb}, {"hold", held["hold"]}, {"statements", {insert("its row")}}}),
            Json::parse(R"({"committed":true,"error":null})"));
  auto seen = later.get_future().get();
  ASSERT_TRUE(seen) << seen.error();
  // read_written turns the written answer back into Json.
  EXPECT_EQ(read_written(std::move(*seen)), Json::parse(R"([{"txt":"write"},{"txt":"its row"}])"));
  EXPECT_EQ(count(), 2);

  // Rows that fail leave the write in and say why; a commit of no held write commits nothing.
  held = ok("batch", {{"db", kDb}, {"hold", true}, {"statements", {insert("second")}}});
  // A failing statement in the commit undoes that commit's own statements but the held write still
  // commits, answering committed true with the error; 'kept out' did not go in, so the count is 3.
  EXPECT_EQ(ok("commit", {{"db", kDb}, {"hold", held["hold"]},
                          {"statements", {insert("kept out"), Json{{"query", "INSERT INTO nowhere VALUES (1)"}}}}}),
            Json::parse(R"({"committed":true,"error":"no such table: nowhere"})"));
  EXPECT_EQ(count(), 3);
  // Presenting the same handle again gets the held-too-long text.
  EXPECT_EQ(err("commit", {{"db", kDb}, {"hold", held["hold"]}, {"statements", Json::array()}}),
            "The write was given up before it was committed: it was held open too long");
  // A commit without hold, or a batch whose hold is not true, is refused on its arguments.
  EXPECT_TRUE(err("commit", {{"db", kDb}, {"statements", Json::array()}}).starts_with("invalid args `hold`"));
  EXPECT_TRUE(err("batch", {{"db", kDb}, {"hold", 1}, {"statements", Json::array()}}).starts_with("invalid args `hold`"));

  // A held write that never commits is rolled back when its connection closes.
  ok("batch", {{"db", kDb}, {"hold", true}, {"statements", {insert("never committed")}}});
  ok("close", {{"db", kDb}});
  EXPECT_EQ(count(), 3);
  ASSERT_TRUE(call(*bridge_, "load", {{"db", kDb}}));
  EXPECT_EQ(select("SELECT count(*) AS n FROM probe")[0]["n"], 3);
}

// A connection opened outside the bridge sees its rows, WAL mode and foreign keys on, and the
// bridge sees that connection's insert.
TEST_F(SqlBridge, OtherConnectionsShareTheFile) {
  execute("INSERT INTO users (name) VALUES ('Ann')");
  // The sync commands open the same file read-write, without creating it, with enforcement on.
  auto other = sqlite::Database::open(dir_.path() / "invoice.db");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(rows(*other, "SELECT name FROM users"), Json::parse(R"([{"name":"Ann"}])"));
  EXPECT_EQ(rows(*other, "PRAGMA journal_mode")[0]["journal_mode"], "wal");
  EXPECT_EQ(rows(*other, "PRAGMA foreign_keys")[0]["foreign_keys"], 1);
  EXPECT_FALSE(other->execute("INSERT INTO customers (name, created_by) VALUES ('x', 42)"));
  run(*other, "INSERT INTO users (name) VALUES ('Bob')");
  EXPECT_EQ(select("SELECT count(*) AS n FROM users")[0]["n"], 2);
  // Opening a file that does not exist fails without creating it.
  auto missing = sqlite::Database::open(dir_.path() / "absent.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unable to open database file");
  EXPECT_FALSE(fs::exists(dir_.path() / "absent.db"));
}

// A call whose answer comes later.
struct Pending {
  // The promise is shared so the callback, which holds its own copy, can set it whenever the
  // answer comes.
  std::shared_ptr<std::promise<Result<Json>>> done = std::make_shared<std::promise<Result<Json>>>();
  // A shared future lets get() be const and ready() check it without taking the value.
  std::shared_future<Result<Json>> answer = done->get_future().share();
  Pending(Bridge& b, std::string_view method, const Json& args) {
    b.call(method, args, [d = done](Result<Json> r) { d->set_value(std::move(r)); });
  }
  // Waits 0 seconds, so it only reports whether the answer has already come.
  bool ready() const { return answer.wait_for(0s) == std::future_status::ready; }
  Result<Json> get() const {
    // A missing answer within 240 seconds is recorded as a failure.
    EXPECT_EQ(answer.wait_for(240s), std::future_status::ready) << "no answer";
    auto r = answer.get();
    // A success is read back from its written text; an error passes through as it is.
    return r ? Result<Json>(read_written(*r)) : r;
  }
};

// A bridge with limits of its own, on a folder of its own, loaded.
struct LimitedBridge {
  // Limits is given as {time one statement may run, time a held write may stay open}, as the
  // messages below show for 300 ms in either place.
  explicit LimitedBridge(velmora::sql::Limits limits) : bridge(make_sql_bridge(migrations::all(), kDb, limits)) {
    auto r = bridge->setup(AppHandle(dir.path()));
    EXPECT_TRUE(r) << r.error();
  }
  TempDir dir;
  std::unique_ptr<Bridge> bridge;
};

// An endless recursive CTE, completed by a SELECT from c.
const std::string kEndless = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) ";

// A runaway statement is stopped with its own error through each way, and a select queued behind
// it on the same database then answers normally.
TEST(SqlBridgeLimits, ARunawayStatementEndsWithItsErrorAndTheCallBehindItThenAnswers) {
  LimitedBridge b({300ms, 60s});
  const std::string limit = "The statement was stopped: it ran longer than 300 ms, the most one statement may run";
  struct Case {
    std::string_view name;
    std::string query;
    std::string error;
  };
  // printf's huge width and the huge zeroblob are refused outright; everything else runs until the
  // 300 ms limit stops it.
  const Case cases[] = {
      {"an endless recursive CTE", kEndless + "SELECT count(*) AS n FROM c", limit},
      {"a huge printf", "SELECT printf('%.*c', 999999999, 'x') AS p",
       "A width or precision above 10000000 is not allowed in printf"},
      {"large printfs without end", kEndless + "SELECT sum(length(printf('%.*c', 1000000, 'x'))) AS n FROM c", limit},
      {"a huge zeroblob", "SELECT zeroblob(999999999) AS z", "string or blob too big"},
      {"large zeroblobs without end", kEndless + "SELECT sum(length(zeroblob(100000000))) AS n FROM c", limit},
      {"a cross join of large ranges",
       "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r LIMIT 1000000) SELECT count(*) AS n FROM r a, r b",
       limit},
  };
  for (const auto& way : kWays) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.way) + ": " + std::string(c.name));
      Pending runaway(*b.bridge, way.way, way.args(c.query));
      Pending behind(*b.bridge, "select", {{"db", kDb}, {"query", "SELECT 1 AS one"}});
      auto next = behind.get();
      // The runaway's answer is already there because the worker answers calls in the order they
      // came.
      EXPECT_TRUE(runaway.ready());  // its answer came first
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(*next, Json::parse(R"([{"one":1}])"));
      auto stopped = runaway.get();
      ASSERT_FALSE(stopped) << stopped->dump().substr(0, 200);
      EXPECT_EQ(stopped.error(), c.error);
    }
  }
  // Each statement of a batch has a time of its own; the batch as a whole was rolled back.
  ASSERT_TRUE(call(*b.bridge, "execute", {{"db", kDb}, {"query", "CREATE TABLE t (x)"}}));
  auto batch = call(*b.bridge, "batch",
                    {{"db", kDb}, {"statements", Json::array({Json{{"query", "INSERT INTO t VALUES (1)"}},
                                                              Json{{"query", kEndless + "SELECT count(*) FROM c"}}})}});
  EXPECT_EQ(batch.error(), limit);
  EXPECT_EQ(call(*b.bridge, "select", {{"db", kDb}, {"query", "SELECT count(*) AS n FROM t"}}),
            Json::parse(R"([{"n":0}])"));
}

TEST(SqlBridgeLimits, ClosingTheDatabaseAndShuttingDownStopWhatRuns) {
  // Limits no runaway reaches: what stops it is the close.
  LimitedBridge b({1h, 1h});
  const std::string runaway = kEndless + "SELECT count(*) AS n FROM c";
  Pending running(*b.bridge, "select", {{"db", kDb}, {"query", runaway}});
  Pending queued(*b.bridge, "select", {{"db", kDb}, {"query", runaway}});
  // close answers true at once, while the running select and the one queued behind it both get
  // kClosingText.
  EXPECT_EQ(call(*b.bridge, "close", {{"db", kDb}}), Json(true));
  EXPECT_EQ(running.get().error(), velmora::sql::Guard::kClosingText);
  EXPECT_EQ(queued.get().error(), velmora::sql::Guard::kClosingText);

  // The shutdown: the bridge goes while a runaway runs, and its caller hears why.
  ASSERT_TRUE(call(*b.bridge, "load", {{"db", kDb}}));
  Pending cut(*b.bridge, "batch", {{"db", kDb}, {"statements", Json::array({Json{{"query", runaway}}})}});
  // Destroying the bridge while a batch runs answers that batch with kClosingText too.
  b.bridge.reset();
  EXPECT_EQ(cut.get().error(), velmora::sql::Guard::kClosingText);
}

// A held write is undone after its 300 ms limit, or at once when the page is replaced, and a
// select queued behind it sees no row in either case.
TEST(SqlBridgeLimits, AHeldWriteLeftOpenIsRolledBackAfterItsLimitAndAtOnceWhenThePageGoes) {
  const Json insert = Json::array({Json{{"query", "INSERT INTO users (name) VALUES ('held')"}}});
  const Json count = {{"db", kDb}, {"query", "SELECT count(*) AS n FROM users"}};
  {
    LimitedBridge b({60s, 300ms});
    auto held = call(*b.bridge, "batch", {{"db", kDb}, {"hold", true}, {"statements", insert}});
    ASSERT_TRUE(held) << held.error();
    Pending waiting(*b.bridge, "select", count);
    // The select answers only once the held write has been undone, so it counts 0 users.
    EXPECT_EQ(waiting.get(), Json::parse(R"([{"n":0}])"));
    EXPECT_EQ(call(*b.bridge, "commit", {{"db", kDb}, {"hold", (*held)["hold"]}, {"statements", Json::array()}}).error(),
              "The write was given up before it was committed: it was held open too long");
  }
  // With an hour to hold, only page_replaced ends the held write, and the queued select is still
  // waiting until then.
  LimitedBridge b({60s, 1h});
  auto held = call(*b.bridge, "batch", {{"db", kDb}, {"hold", true}, {"statements", insert}});
  ASSERT_TRUE(held) << held.error();
  Pending waiting(*b.bridge, "select", count);
  EXPECT_FALSE(waiting.ready());
  b.bridge->page_replaced();
  EXPECT_EQ(waiting.get(), Json::parse(R"([{"n":0}])"));
  // The replaced page's handle can no longer commit.
  EXPECT_FALSE(call(*b.bridge, "commit", {{"db", kDb}, {"hold", (*held)["hold"]}, {"statements", Json::array()}}));
  // The page that came holds its own writes as before.
  auto next = call(*b.bridge, "batch", {{"db", kDb}, {"hold", true}, {"statements", insert}});
  ASSERT_TRUE(next) << next.error();
  // A held write made after the replacement commits as usual, leaving one user.
  EXPECT_EQ(call(*b.bridge, "commit", {{"db", kDb}, {"hold", (*next)["hold"]}, {"statements", Json::array()}}),
            Json::parse(R"({"committed":true,"error":null})"));
  EXPECT_EQ(call(*b.bridge, "select", count), Json::parse(R"([{"n":1}])"));
}

}  // namespace
}  // namespace velmora::testing
