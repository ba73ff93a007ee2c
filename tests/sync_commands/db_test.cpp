// The sync commands' own connections on the database file are locked down as the page's are: a
// trigger or view someone planted in the file reaches no more through them.
#include <gtest/gtest.h>

#include "base/sqlite.h"
#include "support/database.h"
#include "support/temp_dir.h"
#include "sync_commands/db.h"

namespace velmora::testing {
namespace {

TEST(SyncDatabase, OpensLockedDownAsThePagesConnectionsAre) {
  TempDir dir;
  const auto file = dir.path() / "invoice.db";
  {
    auto maker = sqlite::Database::open(file, sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(maker) << maker.error();
    run(*maker, "CREATE TABLE t (a)");
    run(*maker, "CREATE VIEW planted AS SELECT name FROM pragma_table_info('t')");
    EXPECT_EQ(rows(*maker, "SELECT name FROM planted"), Json::parse(R"([{"name":"a"}])"));
  }
  auto db = sync_commands::open_database(file);
  ASSERT_TRUE(db) << db.error();
  const std::pair<int, int> settings[] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
      {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
  };
  for (auto [op, want] : settings) {
    int now = -1;
    ASSERT_EQ(sqlite3_db_config(db->get(), op, -1, &now), SQLITE_OK);
    EXPECT_EQ(now, want) << "setting " << op;
  }
  // A view from the file runs nothing that is not marked harmless.
  auto planted = db->select("SELECT name FROM planted");
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(), "unsafe use of virtual table \"pragma_table_info\"");
  // The schema is written through SQL only.
  ASSERT_TRUE(db->exec("PRAGMA writable_schema = ON"));
  auto rewrite = db->execute("UPDATE sqlite_master SET sql = 'CREATE TABLE t (b)' WHERE name = 't'");
  ASSERT_FALSE(rewrite);
  EXPECT_EQ(rewrite.error(), "table sqlite_master may not be modified");
  EXPECT_EQ(rows(*db, "SELECT count(*) AS n FROM t"), Json::parse(R"([{"n":0}])"));
}

}  // namespace
}  // namespace velmora::testing
