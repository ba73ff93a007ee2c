// The "sql" bridge as the page calls it: load, select, execute, batch and close.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/sqlite.h"
#include "bridges/core_bridges.h"
#include "migrations/migrations.h"
#include "support/bridge_call.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

const std::string kDb = "sqlite:invoice.db";

class SqlBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = make_sql_bridge(migrations::all(), kDb);
    auto r = bridge_->setup(AppHandle(dir_.path()));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(call(*bridge_, "load", {{"db", kDb}}));
    ok("execute", {{"db", kDb}, {"query", "CREATE TABLE probe (id INTEGER PRIMARY KEY, txt TEXT, num REAL, any)"}});
  }
  Result<Json> sql(std::string_view method, const Json& args) { return call(*bridge_, method, args); }
  Json ok(std::string_view method, const Json& args) {
    auto r = sql(method, args);
    EXPECT_TRUE(r) << method << " " << args.dump() << ": " << r.error();
    return r ? *r : Json();
  }
  std::string err(std::string_view method, const Json& args) {
    auto r = sql(method, args);
    EXPECT_FALSE(r) << method << " " << args.dump() << " answered " << (r ? r->dump() : "");
    return r ? "" : r.error();
  }
  Json select(std::string q, Json values = Json::array()) {
    return ok("select", {{"db", kDb}, {"query", std::move(q)}, {"values", std::move(values)}});
  }
  Json execute(std::string q, Json values = Json::array()) {
    return ok("execute", {{"db", kDb}, {"query", std::move(q)}, {"values", std::move(values)}});
  }

  TempDir dir_;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(SqlBridge, BindsEachKindOfValue) {
  struct Case {
    Json value;
    std::string_view type;  // SQLite's typeof
    Json back;
  };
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(select("SELECT typeof(?1) AS t, ?1 AS v", Json::array({c.value})),
              Json::array({Json{{"t", c.type}, {"v", c.back}}}));
  }
  // The case that matters for stored texts: 12345.0 into a TEXT column must not become '12345.0'.
  execute("INSERT INTO probe (txt, num) VALUES (?, ?)", Json::array({Json(12345.0), Json(95.0)}));
  EXPECT_EQ(select("SELECT txt, typeof(num) AS t, num FROM probe"),
            Json::parse(R"([{"txt":"12345","t":"real","num":95.0}])"));
  // An absent values list binds nothing.
  EXPECT_EQ(ok("select", {{"db", kDb}, {"query", "SELECT 1 AS one"}}), Json::parse(R"([{"one":1}])"));
}

TEST_F(SqlBridge, AnswersRowsKeyedByColumnInStatementOrder) {
  Json r = select("SELECT 1 AS i, 2.5 AS r, 'x' AS s, NULL AS n, x'00ff10' AS b, CAST(x'41ff42' AS TEXT) AS bad, "
                  "'z' AS a");
  EXPECT_EQ(r.dump(),
            Json::parse(R"([{"i":1,"r":2.5,"s":"x","n":null,"b":[0,255,16],"bad":"A\uFFFDB","a":"z"}])").dump());
  EXPECT_EQ(select("SELECT * FROM probe"), Json::array());
  // "SELECT *" follows the stored column order.
  execute("INSERT INTO users (name) VALUES ('Ann')");
  Json user = select("SELECT * FROM users")[0];
  std::vector<std::string> keys;
  for (auto& [k, _] : user.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "created_at", "updated_at", "onboarding_completed", "uuid",
                                            "is_deleted"}));
}

TEST_F(SqlBridge, ExecuteAnswersChangedRowsAndLastInsertedId) {
  EXPECT_EQ(execute("INSERT INTO probe (txt) VALUES (?), (?)", Json::array({"a", "b"})),
            Json::parse(R"({"rowsAffected":2,"lastInsertId":2})"));
  EXPECT_EQ(execute("UPDATE probe SET num = 1")["rowsAffected"], 2);
  EXPECT_EQ(execute("UPDATE probe SET num = 1 WHERE id = 99")["rowsAffected"], 0);
  // Statements that change no rows do not repeat the previous count.
  EXPECT_EQ(execute("CREATE TABLE IF NOT EXISTS other (x)")["rowsAffected"], 0);
  EXPECT_EQ(execute("SELECT * FROM probe")["rowsAffected"], 0);
  EXPECT_EQ(execute("DELETE FROM probe")["rowsAffected"], 2);
}

TEST_F(SqlBridge, RefusesBadInputWithAClearErrorAndChangesNothing) {
  TempDir outside;
  const fs::path copy = outside.path() / "velmora-copy.db";
  struct Case {
    std::string_view method;
    Json args;
    std::string_view error;
  };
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
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    EXPECT_EQ(err(c.method, c.args), c.error);
  }
  EXPECT_EQ(select("SELECT count(*) AS n FROM probe")[0]["n"], 0);
  EXPECT_EQ(select("SELECT count(*) AS n FROM users")[0]["n"], 0);
  EXPECT_FALSE(fs::exists(copy));
  // No transaction was left open: a batch still runs as one.
  EXPECT_EQ(ok("batch", {{"db", kDb}, {"statements", Json::parse(R"j([{"query": "INSERT INTO probe (txt) VALUES ('b')"}])j")}}),
            Json::parse(R"([{"rowsAffected":1,"lastInsertId":1}])"));
  // Trailing blanks, semicolons and comments are not another statement.
  EXPECT_EQ(select("SELECT 1 AS one;  ; -- done\n"), Json::parse(R"([{"one":1}])"));
}

TEST_F(SqlBridge, LoadsOnlyTheApplicationsDatabase) {
  TempDir elsewhere;
  const fs::path absolute = elsewhere.path() / "abs.db";
  const std::string paths[] = {"sqlite:../outside.db", "sqlite:" + absolute.string(), "sqlite:sub/x.db", "sqlite:",
                               "sqlite:..", "sqlite:a\\b.db", "postgres:invoice.db", "invoice.db"};
  for (const auto& url : paths) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(err("load", {{"db", url}}).starts_with("Invalid database URL " + url + ": "));
  }
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "outside.db"));
  EXPECT_FALSE(fs::exists(absolute));
  // The other files of the data folder are never opened, nor created, as databases.
  for (std::string name : {"scratch.db", "vault-password.hold", ".encryption_key", "settings.json", "invoice.db-wal"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(err("load", {{"db", "sqlite:" + name}}),
              "Invalid database URL sqlite:" + name + ": only sqlite:invoice.db can be opened");
    if (name != "invoice.db-wal") {
      EXPECT_FALSE(fs::exists(dir_.path() / name));
    }
  }
  // Loading again answers the same handle.
  EXPECT_EQ(ok("load", {{"db", kDb}}), kDb);
}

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
  EXPECT_EQ(done, Json::parse(R"j([[{"txt":"a"}], [{"txt":"a"}], [{"id":2}], [{"column1":7}], [{"user_version":0}],
                                   {"rowsAffected":2,"lastInsertId":2}, []])j"));
}

TEST_F(SqlBridge, CallsOfOneDatabaseKeepTheirOrderAndAnswerFromItsWorker) {
  const int n = 200;
  std::vector<std::future<Result<Json>>> answers;
  std::vector<std::thread::id> threads(n);
  for (int i = 0; i < n; ++i) {
    auto done = std::make_shared<std::promise<Result<Json>>>();
    answers.push_back(done->get_future());
    bridge_->call("execute",
                  {{"db", kDb}, {"query", "INSERT INTO probe (id, txt) VALUES (?, ?)"}, {"values", {i + 1, std::to_string(i)}}},
                  [done, &threads, i](Result<Json> r) {
                    threads[i] = std::this_thread::get_id();
                    done->set_value(std::move(r));
                  });
  }
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto r = answers[i].get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["lastInsertId"], i + 1);
    EXPECT_NE(threads[i], std::this_thread::get_id());
  }
  EXPECT_EQ(select("SELECT count(*) AS n, max(id) AS m FROM probe"), Json::parse(R"([{"n":200,"m":200}])"));
}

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

TEST_F(SqlBridge, AFailedLoadIsNotKept) {
  // While the database's name is a folder it cannot be opened; once it is back, the next load succeeds.
  EXPECT_EQ(ok("close", {{"db", kDb}}), true);
  fs::rename(dir_.path() / "invoice.db", dir_.path() / "moved.db");
  fs::create_directory(dir_.path() / "invoice.db");
  EXPECT_EQ(err("load", {{"db", kDb}}).find("Failed to open database"), 0u);
  EXPECT_EQ(err("select", {{"db", kDb}, {"query", "SELECT 1"}}), "database sqlite:invoice.db is not loaded");
  fs::remove(dir_.path() / "invoice.db");
  fs::rename(dir_.path() / "moved.db", dir_.path() / "invoice.db");
  EXPECT_EQ(ok("load", {{"db", kDb}}), kDb);
  EXPECT_EQ(select("SELECT count(*) AS n FROM probe"), Json::parse(R"([{"n":0}])"));
}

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
  auto missing = sqlite::Database::open(dir_.path() / "absent.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unable to open database file");
  EXPECT_FALSE(fs::exists(dir_.path() / "absent.db"));
}

}  // namespace
}  // namespace velmora::testing
