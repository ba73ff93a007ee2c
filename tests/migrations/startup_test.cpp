// The real executables: migrations run at start-up before anything else, and a database whose
// history does not match ends the process with status 101 and the reason on standard error.
#include "base/settings.h"
#include "migrations/support.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Version 25 with its record of version 3 changed: no start may touch it.
void write_tampered(const fs::path& file) {
  // Builds a database migrated to version 25.
  auto db = open_at(file, 25);
  // Replaces the first character of version 3's stored checksum with '0'.
  run(db, "UPDATE _velmora_migrations SET checksum = '0' || substr(checksum, 2) WHERE version = 3");
}

// Snapshots every schema object as JSON text so a start that refuses can be shown to have changed
// nothing; a file that cannot be opened reads as "<cannot open>".
std::string schema_of(const fs::path& file) {
  auto db = sqlite::Database::open(file);
  // Sorted by type and name so two snapshots compare equal only when the schema is the same.
  return db ? rows(*db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name").dump() : "<cannot open>";
}

// Puts HOME and the XDG data folder under the temporary directory and blanks both display
// variables, so the application has no display to open.
std::map<std::string, std::string> no_display(const fs::path& home) {
  return {{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
}

// The folder where the application keeps invoice.db under that data root.
fs::path app_data(const fs::path& home) { return home / "data" / std::string(settings::kIdentifier); }

TEST(StartUp, ApplicationRefusesATamperedDatabaseBeforeAnyDisplay) {
  TempDir home;
  // The folder must exist before the tampered database is written into it.
  fs::create_directories(app_data(home.path()));
  fs::path file = app_data(home.path()) / "invoice.db";
  // Written at the path the application will open.
  write_tampered(file);
  std::string before = schema_of(file);
  Child app({binary("velmora-invoice")}, no_display(home.path()));
  Outcome o = app.wait(60s);
  // The error text is printed on failure to explain the status.
  EXPECT_EQ(o.status, 101) << o.err;
  // The reason names the altered version.
  EXPECT_NE(o.err.find("migration 3 was previously applied but has been modified"), std::string::npos) << o.err;
  // No mention of a display shows the history was checked before any display was tried.
  EXPECT_EQ(o.err.find("display"), std::string::npos) << o.err;
  // Same schema and still 25 records: nothing was applied on top of the refused history.
  EXPECT_EQ(schema_of(file), before);
  EXPECT_EQ(recorded_versions(file), 25);
}

TEST(StartUp, ApplicationMigratesAFreshDatabaseBeforeItNeedsADisplay) {
  TempDir home;
  // An empty home, so the application creates the database itself.
  Child app({binary("velmora-invoice")}, no_display(home.path()));
  Outcome o = app.wait(60s);
  // Without a display the start ends after set-up; by then the database is complete.
  EXPECT_EQ(o.status, 101) << o.err;
  fs::path file = app_data(home.path()) / "invoice.db";
  // All 34 migrations ran before the start ended.
  EXPECT_EQ(recorded_versions(file), 34);
  auto mode = fs::status(file).permissions();
  // Neither group nor others may read, write or execute the new file.
  EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

// A started dev host and what its first output line announced; port 0 means it did not start.
struct DevHost {
  std::unique_ptr<Child> child;
  unsigned port = 0;
  std::string token;
};

// Starts the dev host on dir with optional extra arguments and reads its first output line,
// waiting up to 30 seconds.
DevHost start_devhost(const fs::path& dir, std::vector<std::string> extra = {}) {
  DevHost h;
  std::vector<std::string> argv{binary("velmora-devhost"), "--data-dir", dir.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  h.child = std::make_unique<Child>(argv, std::map<std::string, std::string>{});
  auto line = h.child->first_line(30s);
  // No line in time: returns with port 0, which the tests assert against.
  if (!line) return h;
  // VELMORA_DEVHOST http://127.0.0.1:PORT TOKEN
  auto colon = line->rfind(':');
  auto space = line->rfind(' ');
  // The space must follow the colon, or the line is not in the expected form.
  if (colon == std::string::npos || space == std::string::npos || space < colon) return h;
  // The port is the text between colon and space: "41234" above; stoul throws on non-digits.
  h.port = static_cast<unsigned>(std::stoul(line->substr(colon + 1, space - colon - 1)));
  h.token = line->substr(space + 1);
  return h;
}

// Three damaged histories on a version 25 database, each of which must stop the host before it
// serves.
TEST(StartUp, DevHostRefusesEachTamperedHistoryWith101) {
  struct Case {
    std::string_view name, statement, message;
  };
  // A changed checksum, a record of an unknown version, and a record marked as failed.
  const Case cases[] = {
      {"changed text", "UPDATE _velmora_migrations SET checksum = 'x' || checksum WHERE version = 7",
       "migration 7 was previously applied but has been modified"},
      {"unknown version",
       "INSERT INTO _velmora_migrations (version, description, success, checksum, execution_time) "
       "VALUES (99, 'newer', 1, 'c', 0)",
       "migration 99 was previously applied but is missing in the resolved migrations"},
      {"failed record", "UPDATE _velmora_migrations SET success = 0 WHERE version = 25",
       "migration 25 is partially applied; fix and remove its record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir dir;
    fs::path file = dir.path() / "invoice.db";
    {
      auto db = open_at(file, 25);
      run(db, c.statement);
    }
    std::string before = schema_of(file);
    // Started directly since the host must exit and no banner is read.
    Child host({binary("velmora-devhost"), "--data-dir", dir.path().string()}, {});
    Outcome o = host.wait(30s);
    EXPECT_EQ(o.status, 101) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // The banner never appeared, so nothing was served.
    EXPECT_EQ(o.out.find("VELMORA_DEVHOST"), std::string::npos);
    EXPECT_EQ(schema_of(file), before);
  }
}

TEST(StartUp, DevHostServesTheBridgeOnTheMigratedDatabase) {
  TempDir dir;
  DevHost h = start_devhost(dir.path());
  ASSERT_NE(h.port, 0u);
  // Sends {"cmd": "bridge:sql.<method>", "args": ...} with the host's token.
  auto bridge = [&](std::string_view method, Json args) {
    return post_bridge(h.port, h.token, Json{{"cmd", "bridge:sql." + std::string(method)}, {"args", std::move(args)}});
  };
  const std::string db = "sqlite:invoice.db";
  // load answers with the URL it opened.
  EXPECT_EQ(bridge("load", {{"db", db}}), Json::parse(R"({"ok":"sqlite:invoice.db"})"));
  // The first user in a fresh table gets id 1.
  EXPECT_EQ(bridge("execute", {{"db", db}, {"query", "INSERT INTO users (name, created_at) VALUES (?, ?)"},
                               {"values", Json::array({"Ann", nullptr})}}),
            Json::parse(R"({"ok":{"rowsAffected":1,"lastInsertId":1}})"));
  // batch answers each statement in turn: a write summary for the insert, then the rows of the
  // select, whose lowercase keyword and leading spaces it accepts; 95 reads back as 95.0 because
  // unit_price is REAL.
  EXPECT_EQ(bridge("batch", {{"db", db},
                             {"statements", Json::parse(R"j([
                               {"query": "INSERT INTO products (user_id, name, unit_price, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                                "values": [1, "Hour", 95, "t", "t"]},
                               {"query": "  select id, name, unit_price, description FROM products"}])j")}}),
            Json::parse(R"({"ok":[{"rowsAffected":1,"lastInsertId":1},
                                  [{"id":1,"name":"Hour","unit_price":95.0,"description":null}]]})"));
  // SQL errors come back as err with SQLite's message.
  EXPECT_EQ(bridge("select", {{"db", db}, {"query", "SELECT nope FROM users"}}),
            Json::parse(R"({"err":"no such column: nope"})"));
  // A URL leaving the data folder is refused before any file is opened.
  EXPECT_EQ(bridge("load", {{"db", "sqlite:../outside.db"}})["err"],
            "Invalid database URL sqlite:../outside.db: only a plain file name in the application data folder is accepted");
  // The refused path did not create a file next to the data folder.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "outside.db"));
  h.child->terminate();
  // Terminated, the host ends with status 0.
  EXPECT_EQ(h.child->wait(10s).status, 0);
  // The host migrated its fresh database to version 34.
  EXPECT_EQ(recorded_versions(dir.path() / "invoice.db"), 34);
}

// What the page can send over HTTP is refused with an answer, and the host keeps serving.
TEST(StartUp, DevHostAnswersCallsItCannotReadAndKeepsServing) {
  TempDir dir;
  // The scripted biometric mode makes the devhost.biometric call available.
  DevHost h = start_devhost(dir.path(), {"--biometric", "scripted"});
  ASSERT_NE(h.port, 0u);
  // About 200 KB of nesting: once enough to overflow the stack of the arguments' copy.
  const int depth = 100'000;
  std::string deep = R"({"cmd":"bridge:sql.select","args":{"db":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  // Refused by the 16-level limit with an answer rather than a crash.
  EXPECT_EQ(post_bridge_text(h.port, h.token, deep),
            Json({{"err", "malformed call: the arguments are nested deeper than 16 levels"}}));
  // Text that is not JSON gets an answer beginning with "malformed call: ".
  EXPECT_EQ(post_bridge_text(h.port, h.token, "not json")["err"].get<std::string>().rfind("malformed call: ", 0), 0u);
  // An array is refused where an object is required, and the reply names the command.
  EXPECT_EQ(post_bridge(h.port, h.token, Json{{"cmd", "encrypt_data"}, {"args", Json::array({"x"})}}),
            Json({{"err", "invalid args for command `encrypt_data`: the arguments must be a JSON object, not array"}}));
  // The dev host's own test calls: a wrong type is an error, not the end of the host.
  const std::pair<Json, std::string> scripts[] = {
      {Json{{"available", "yes"}}, "devhost.biometric: `available` must be true or false"},
      {Json{{"available", true}, {"type", "2"}}, "devhost.biometric: `type` must be a whole number from 0 to 4"},
      {Json{{"type", 2.5}}, "devhost.biometric: `type` must be a whole number from 0 to 4"},
      {Json{{"outcomes", true}}, "devhost.biometric: `outcomes` must be a list of true or false"},
      {Json{{"outcomes", {true, 1}}}, "devhost.biometric: `outcomes` must be a list of true or false"},
      {Json::array({true}), "devhost.biometric: the arguments must be a JSON object"},
  };
  // Each bad script gets its own error, and the host answers the next one.
  for (const auto& [script, error] : scripts)
    EXPECT_EQ(post_bridge(h.port, h.token, Json{{"cmd", "bridge:devhost.biometric"}, {"args", script}}),
              Json({{"err", error}}))
        << script.dump();
  // A valid script is accepted with a null result.
  EXPECT_EQ(post_bridge(h.port, h.token, Json{{"cmd", "bridge:devhost.biometric"}, {"args", {{"available", true}, {"type", 3}}}}),
            Json({{"ok", nullptr}}));
  // The status reports the scripted values, so the script set what biometric.status reads.
  EXPECT_EQ(post_bridge(h.port, h.token, Json{{"cmd", "bridge:biometric.status"}}),
            Json({{"ok", {{"isAvailable", true}, {"biometryType", 3}}}}));
  // The host still answers after all the refusals.
  EXPECT_EQ(post_bridge(h.port, h.token, Json{{"cmd", "is_vault_unlocked"}}), Json({{"ok", false}}));
  h.child->terminate();
  EXPECT_EQ(h.child->wait(10s).status, 0);
}

// A script in the page trying its way to native code, files or locks through the SQL it may send:
// each try is answered with an error naming what it used, and the host goes on serving.
TEST(StartUp, DevHostRefusesThePagesWaysToNativeCodeAndLocksAndStaysUp) {
  TempDir dir;
  DevHost h = start_devhost(dir.path());
  ASSERT_NE(h.port, 0u);
  // Sends one query to sql.<method> on invoice.db.
  auto sql = [&](std::string_view method, const std::string& query) {
    return post_bridge(h.port, h.token,
                       Json{{"cmd", "bridge:sql." + std::string(method)}, {"args", {{"db", "sqlite:invoice.db"}, {"query", query}}}});
  };
  // Both fts3_tokenizer calls must get this exact text.
  const std::string fts3 = "The function fts3_tokenizer is not allowed: it reaches native code";
  EXPECT_EQ(sql("select", "SELECT hex(fts3_tokenizer('simple'))"), Json({{"err", fts3}}));
  EXPECT_EQ(sql("select", "SELECT fts3_tokenizer('evil', X'4141414141414141')"), Json({{"err", fts3}}));
  EXPECT_EQ(sql("execute", "CREATE VIRTUAL TABLE boom USING fts3(tokenize=evil)"), Json({{"err", "CREATE VIRTUAL TABLE is not allowed: the page leaves no code in the database"}}));
  // Only the start of the message is fixed.
  EXPECT_EQ(sql("execute", "PRAGMA locking_mode=EXCLUSIVE")["err"].get<std::string>().rfind("PRAGMA locking_mode is not allowed", 0), 0u);
  // The host still serves after the refusals, and nothing was written.
  EXPECT_EQ(sql("select", "SELECT count(*) AS n FROM users"), Json::parse(R"({"ok":[{"n":0}]})"));
  // The file is not locked for the sync commands' connections.
  {
    // A second connection, like the ones the sync commands open.
    auto other = sqlite::Database::open(dir.path() / "invoice.db");
    ASSERT_TRUE(other) << other.error();
    // A zero busy timeout makes the insert fail at once if the host held a lock on the file.
    sqlite3_busy_timeout(other->get(), 0);
    EXPECT_TRUE(other->execute("INSERT INTO users (name) VALUES ('Ann')"));
  }
  // A call that names its command twice is refused, not run as the second.
  EXPECT_EQ(post_bridge_text(h.port, h.token, R"({"cmd":"is_vault_unlocked","cmd":"lock_vault"})"),
            Json({{"err", "malformed call: duplicate key \"cmd\""}}));
  // Still served after the malformed call, and the vault is still reported locked.
  EXPECT_EQ(post_bridge(h.port, h.token, Json{{"cmd", "is_vault_unlocked"}}), Json({{"ok", false}}));
  h.child->terminate();
  EXPECT_EQ(h.child->wait(10s).status, 0);
}

// Every route asks for the token, the page and its assets as well as the bridge; it is compared
// whole, and another account of the machine that reaches the port learns nothing from it.
TEST(StartUp, DevHostServesNothingWithoutItsToken) {
  TempDir dir;
  DevHost h = start_devhost(dir.path());
  ASSERT_NE(h.port, 0u);
  // The wrong token differs from the real one only in its last character, so a partial comparison
  // would pass it.
  std::string wrong = h.token;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  // Another cookie comes first, so the token must be found among others.
  const std::string cookie = "Cookie: theme=dark; velmora-devhost-token=";
  for (const char* path : {"/", "/index.html", "/customers", "/no-such-asset.js"}) {
    SCOPED_TRACE(path);
    // No token, a wrong header, a wrong cookie, the token without its first character, and an
    // empty header.
    const std::string tries[] = {"", "X-Velmora-Token: " + wrong + "\r\n", cookie + wrong + "\r\n",
                                 cookie + h.token.substr(1) + "\r\n", "X-Velmora-Token: \r\n"};
    for (const std::string& headers : tries) {
      auto [status, body] = testing::get(h.port, path, headers);
      EXPECT_EQ(status, 403) << headers;
      // No refusal echoes the real token.
      EXPECT_EQ(body.find(h.token), std::string::npos);
    }
  }
  // The full token in the cookie opens the page.
  auto [status, page] = testing::get(h.port, "/", cookie + h.token + "\r\n");
  EXPECT_EQ(status, 200);
  EXPECT_NE(page.find("<div id=\"app\">"), std::string::npos);
  // The header works as well, on a client route.
  EXPECT_EQ(testing::get(h.port, "/customers", "X-Velmora-Token: " + h.token + "\r\n").first, 200);
  // The bridge also refuses the wrong token; its reply text carries the 403 status.
  EXPECT_NE(post_bridge(h.port, wrong, Json{{"cmd", "is_vault_unlocked"}}).dump().find(" 403 "), std::string::npos);
  h.child->terminate();
  // The host still exits cleanly after the refused requests.
  EXPECT_EQ(h.child->wait(10s).status, 0);
}

}  // namespace
}  // namespace velmora::testing
