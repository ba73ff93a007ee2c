// Row texts, in process.
#include "support.h"
#include "sync_commands/snapshot_rows.h"

namespace velmora::synctest {
namespace {

using sync::protocol::EntityType;

TEST(SnapshotRows, CarryEveryValueInItsStoredForm) {
  TempDir dir;
  auto db = sqlite::Database::open(dir.path() / "t.db", sqlite::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("CREATE TABLE t (zeta TEXT, id INTEGER PRIMARY KEY, price REAL, qty INTEGER, flag BOOLEAN, "
                       "raw BLOB, odd NUMERIC, Upper TEXT)"));
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('a\"b\\c\nd', 1, 100.0, 1.5, 1, x'00ff', 'text', NULL)"));
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (NULL, 2, 'not a number', 7, 0, NULL, 2.25, 'é')"));
  auto rows = sync_commands::export_rows(*db, "t");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  // Keys in ascending byte order; a fraction in an INTEGER column and a text in a REAL one survive.
  EXPECT_EQ((*rows)[0], R"({"Upper":null,"flag":true,"id":1,"odd":"text","price":100.0,"qty":1.5,"raw":"AP8=","zeta":"a\"b\\c\nd"})");
  EXPECT_EQ((*rows)[1], R"({"Upper":"é","flag":false,"id":2,"odd":2.25,"price":"not a number","qty":7,"raw":null,"zeta":null})");
  auto failed = sync_commands::export_rows(*db, "missing");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to query missing: ")) << failed.error();
}

}  // namespace
}  // namespace velmora::synctest
