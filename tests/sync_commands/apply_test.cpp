// Applying one remote change to a migrated database, in process.
#include "bridges/sql_bridge.h"
#include "migrations/migrations.h"
#include "support.h"
#include "sync_commands/apply.h"

namespace velmora::synctest {
namespace {

using sync::protocol::EntityType;
using sync::protocol::SyncOperation;
using sync_commands::ApplyContext;
using sync_commands::apply_sync_message;
using sync::protocol::SyncMessage;

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sql::open_migrated(dir.path() / "invoice.db", migrations::all());
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    ctx.emplace(db, "0000000000000aaa");
    exec("INSERT INTO users (id, name, uuid) VALUES (1, 'Owner', 'user-1')");
    exec("INSERT INTO customers (id, name, created_by, uuid) VALUES (1, 'Alpha', 1, 'cust-1')");
  }

  void exec(const std::string& sql, const Json& values = Json::array()) {
    auto r = db.execute(sql, values);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  Json rows(const std::string& sql, const Json& values = Json::array()) {
    auto r = db.select(sql, values);
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r ? *r : Json::array();
  }

  SyncMessage message(EntityType type, const std::string& uuid, SyncOperation op, const Json& payload,
                      std::uint64_t wall, std::uint32_t logical = 0, std::string node = "00000000000000bb") {
    SyncMessage m;
    m.message_id = new_uuid();
    m.device_id = node;
    m.entity_type = type;
    m.entity_uuid = uuid;
    m.operation = op;
    m.hlc = {wall, logical, std::move(node)};
    m.encrypted_payload = payload.is_string() ? payload.get<std::string>() : payload.dump();
    return m;
  }
  Result<bool> apply(const SyncMessage& m) { return apply_sync_message(*ctx, m); }

  Json customer(const std::string& uuid, const std::string& name) {
    return Json{{"id", 77}, {"name", name}, {"email", nullptr}, {"created_by", 1}, {"uuid", uuid}, {"is_deleted", false}};
  }

  TempDir dir;
  sqlite::Database db;
  std::optional<ApplyContext> ctx;
};

TEST_F(ApplyTest, AppliesOnlyStampsNewerThanTheRecordedOne) {
  auto first = message(EntityType::Customer, "cust-2", SyncOperation::Upsert, customer("cust-2", "First"), 1000);
  ASSERT_EQ(apply(first), Result<bool>(true));
  EXPECT_EQ(rows("SELECT name, email, is_deleted FROM customers WHERE uuid = 'cust-2'"),
            Json::parse(R"([{"name":"First","email":null,"is_deleted":0}])"));
  // The sender's local id is never stored.
  EXPECT_NE(rows("SELECT id FROM customers WHERE uuid = 'cust-2'")[0]["id"], 77);
  EXPECT_EQ(rows("SELECT entity_type, hlc_wall_time, hlc_logical, hlc_node_id, is_synced, checksum FROM sync_metadata"),
            Json::parse(R"([{"entity_type":"customers","hlc_wall_time":1000,"hlc_logical":0,
                            "hlc_node_id":"00000000000000bb","is_synced":1,"checksum":""}])"));
  EXPECT_EQ(apply(first), Result<bool>(false));

  struct Case {
    std::uint64_t wall;
    std::uint32_t logical;
    std::string node;
    bool applied;
  } cases[] = {
      {999, 9, "ffffffffffffffff", false},  // older wall time loses whatever follows
      {1000, 0, "00000000000000ba", false},  // same time, smaller node
      {1000, 0, "00000000000000bb", false},  // equal stamp
      {1000, 0, "00000000000000bbX", true},  // a proper prefix is the smaller
      {1000, 1, "0", true},                  // a later counter in the same millisecond
      {1001, 0, "0", true},
  };
  for (const auto& c : cases) {
    auto m = message(EntityType::Customer, "cust-2", SyncOperation::Upsert, customer("cust-2", "v" + std::to_string(c.wall)),
                     c.wall, c.logical, c.node);
    EXPECT_EQ(apply(m), Result<bool>(c.applied)) << c.wall << "/" << c.logical << "/" << c.node;
  }
}

TEST_F(ApplyTest, UpsertsUpdateInPlaceAndKeepWhatRefersToTheRow) {
  exec("INSERT INTO invoices (id, uuid, invoice_number, user_id, customer_id, customer_name, invoice_date, total_amount) "
       "VALUES (5, 'inv-1', 'INV-1', 1, 1, 'Alpha', '2025-01-01', 10)");
  exec("INSERT INTO invoice_items (id, invoice_id, position, description, unit_price, total, uuid) "
       "VALUES (9, 5, 1, 'Work', 10, 10, 'item-1')");

  // A customer that an invoice points to is changed, not replaced.
  ASSERT_EQ(apply(message(EntityType::Customer, "cust-1", SyncOperation::Upsert, customer("cust-1", "Alpha GmbH"), 10)),
            Result<bool>(true));
  EXPECT_EQ(rows("SELECT id, name FROM customers WHERE uuid = 'cust-1'"), Json::parse(R"([{"id":1,"name":"Alpha GmbH"}])"));

  // An invoice keeps its local id and its items; the sender's customer id travels as it is.
  Json invoice{{"id", 40},          {"uuid", "inv-1"},        {"invoice_number", "INV-1"}, {"user_id", 1},
               {"customer_id", 1},  {"customer_name", "Alpha GmbH"}, {"invoice_date", "2025-01-02"},
               {"total_amount", 12.5}, {"status", "sent"},    {"locked_at", nullptr}};
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-1", SyncOperation::Upsert, invoice, 10)), Result<bool>(true));
  EXPECT_EQ(rows("SELECT id, status, total_amount, invoice_date FROM invoices"),
            Json::parse(R"([{"id":5,"status":"sent","total_amount":12.5,"invoice_date":"2025-01-02"}])"));
  EXPECT_EQ(rows("SELECT id, invoice_id FROM invoice_items"), Json::parse(R"([{"id":9,"invoice_id":5}])"));

  // Items find their parent by uuid; the sender's invoice_id is its own local id.
  Json item{{"id", 3}, {"invoice_id", 40}, {"position", 2}, {"description", "More"}, {"quantity", 1.5},
            {"unit_price", 4}, {"total", 6}, {"uuid", "item-2"}, {"_invoice_uuid", "inv-1"}};
  ASSERT_EQ(apply(message(EntityType::InvoiceItem, "item-2", SyncOperation::Upsert, item, 11)), Result<bool>(true));
  EXPECT_EQ(rows("SELECT invoice_id, quantity FROM invoice_items WHERE uuid = 'item-2'"),
            Json::parse(R"([{"invoice_id":5,"quantity":1.5}])"));

  // A parent that is not stored here is an error, not a reference to an unrelated invoice.
  item["_invoice_uuid"] = "inv-unknown";
  item["uuid"] = "item-3";
  auto orphan = apply(message(EntityType::InvoiceItem, "item-3", SyncOperation::Upsert, item, 12));
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().find("inv-unknown"), std::string::npos) << orphan.error();
  EXPECT_EQ(rows("SELECT count(*) AS n FROM invoice_items WHERE uuid = 'item-3'")[0]["n"], 0);
  EXPECT_EQ(rows("SELECT count(*) AS n FROM sync_metadata WHERE entity_uuid = 'item-3'")[0]["n"], 0);

  // Every other reference finds its row by the uuid sent beside it; without one it stays as sent.
  exec("INSERT INTO customers (id, name, created_by, uuid) VALUES (2, 'Beta', 1, 'cust-2')");
  Json other{{"id", 41}, {"uuid", "inv-9"}, {"invoice_number", "INV-9"}, {"user_id", 7}, {"_user_uuid", "user-1"},
             {"customer_id", 3}, {"_customer_uuid", "cust-2"}, {"customer_name", "Beta"},
             {"invoice_date", "2025-01-02"}, {"total_amount", 1}};
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-9", SyncOperation::Upsert, other, 13)), Result<bool>(true));
  EXPECT_EQ(rows("SELECT user_id, customer_id FROM invoices WHERE uuid = 'inv-9'"),
            Json::parse(R"([{"user_id":1,"customer_id":2}])"));
  other["_customer_uuid"] = "cust-unknown";
  auto unknown = apply(message(EntityType::Invoice, "inv-9", SyncOperation::Upsert, other, 14));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("cust-unknown"), std::string::npos) << unknown.error();
  other.erase("_customer_uuid");
  other["customer_id"] = 1;
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-9", SyncOperation::Upsert, other, 15)), Result<bool>(true));
  EXPECT_EQ(rows("SELECT customer_id FROM invoices WHERE uuid = 'inv-9'")[0]["customer_id"], 1);

  // Deleting the invoice takes its items with it.
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-1", SyncOperation::Delete, Json{{"id", 40}, {"uuid", "inv-1"}}, 20)),
            Result<bool>(true));
  EXPECT_EQ(rows("SELECT count(*) AS n FROM invoice_items")[0]["n"], 0);
}

TEST_F(ApplyTest, BadPayloadsFailAndWriteNothing) {
  struct Case {
    Json payload;
    std::string error_start;
  } cases[] = {
      {Json("[1,2]"), "Payload is not an object"},
      {Json("{not json"), "Failed to parse payload: "},
      {Json{{"name", "x"}, {"created_by", 1}, {"a-b", 1}}, "Invalid column name: a-b"},
      {Json{{"name", "x"}, {"created_by", 1}, {"name\n", 1}}, "Invalid column name: name\n"},
      {Json{{"name", "x"}, {"created_by", 1}, {"sqlite_master", 1}}, "Invalid column name: sqlite_master"},
      {Json{{"name", nullptr}, {"created_by", 1}}, "Failed to upsert entity: NOT NULL constraint failed"},
  };
  for (const auto& c : cases) {
    auto r = apply(message(EntityType::Customer, "cust-9", SyncOperation::Upsert, c.payload, 5));
    ASSERT_FALSE(r) << c.payload.dump();
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  EXPECT_EQ(rows("SELECT count(*) AS n FROM customers WHERE uuid = 'cust-9'")[0]["n"], 0);
  EXPECT_EQ(rows("SELECT count(*) AS n FROM sync_metadata")[0]["n"], 0);
}

TEST_F(ApplyTest, LocksAreFinal) {
  exec("INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, invoice_date, total_amount) "
       "VALUES ('inv-2', 'INV-2', 1, 'Alpha', '2025-01-01', 10)");
  Json locked{{"uuid", "inv-2"}, {"locked_at", "2025-03-14T09:26:53.589Z"}, {"pdf_data", "JVBERi0x"}};
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-2", SyncOperation::Lock, locked, 100)), Result<bool>(true));
  EXPECT_EQ(rows("SELECT locked_at, pdf_data FROM invoices"),
            Json::parse(R"([{"locked_at":"2025-03-14T09:26:53.589Z","pdf_data":"JVBERi0x"}])"));

  // An edit made elsewhere before the lock was known does not unlock it nor drop its PDF.
  Json edit{{"uuid", "inv-2"}, {"invoice_number", "INV-2"}, {"user_id", 1}, {"customer_name", "Alpha"},
            {"invoice_date", "2025-01-01"}, {"total_amount", 11}, {"locked_at", nullptr}, {"pdf_data", nullptr}};
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-2", SyncOperation::Upsert, edit, 200)), Result<bool>(true));
  EXPECT_EQ(rows("SELECT total_amount, locked_at, pdf_data FROM invoices"),
            Json::parse(R"([{"total_amount":11.0,"locked_at":"2025-03-14T09:26:53.589Z","pdf_data":"JVBERi0x"}])"));

  // A second lock changes nothing; a lock stamped before a newer edit still locks.
  locked["locked_at"] = "2026-01-01T00:00:00.000Z";
  EXPECT_EQ(apply(message(EntityType::Invoice, "inv-2", SyncOperation::Lock, locked, 300)), Result<bool>(true));
  EXPECT_EQ(rows("SELECT locked_at FROM invoices")[0]["locked_at"], "2025-03-14T09:26:53.589Z");
  exec("INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, invoice_date, total_amount) "
       "VALUES ('inv-3', 'INV-3', 1, 'Alpha', '2025-01-01', 10)");
  edit["uuid"] = "inv-3";
  edit["invoice_number"] = "INV-3";
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-3", SyncOperation::Upsert, edit, 500)), Result<bool>(true));
  locked["uuid"] = "inv-3";
  EXPECT_EQ(apply(message(EntityType::Invoice, "inv-3", SyncOperation::Lock, locked, 400)), Result<bool>(true));
  EXPECT_EQ(rows("SELECT locked_at FROM invoices WHERE uuid = 'inv-3'")[0]["locked_at"], "2026-01-01T00:00:00.000Z");
  // A lock of another kind of record changes no row.
  EXPECT_EQ(apply(message(EntityType::Customer, "cust-1", SyncOperation::Lock, locked, 400)), Result<bool>(true));
  EXPECT_EQ(rows("SELECT name FROM customers WHERE uuid = 'cust-1'")[0]["name"], "Alpha");
}

TEST_F(ApplyTest, DeletesAndLocalPendingChangesBlockOlderChanges) {
  // A delete of an entity that is not here is recorded; an older upsert then stays out.
  ASSERT_EQ(apply(message(EntityType::Customer, "cust-5", SyncOperation::Delete, Json{{"uuid", "cust-5"}}, 50)),
            Result<bool>(true));
  EXPECT_EQ(apply(message(EntityType::Customer, "cust-5", SyncOperation::Upsert, customer("cust-5", "Old"), 40)),
            Result<bool>(false));
  EXPECT_EQ(rows("SELECT count(*) AS n FROM customers WHERE uuid = 'cust-5'")[0]["n"], 0);

  // An edit waiting in this device's outbox that is newer wins once it is sent.
  exec("INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, payload, hlc_wall_time, hlc_logical, "
       "created_at) VALUES ('m1', 'cust-1', 'customers', 'upsert', '{}', 70, 0, '2025-01-01T00:00:00.000Z')");
  EXPECT_EQ(apply(message(EntityType::Customer, "cust-1", SyncOperation::Upsert, customer("cust-1", "Remote"), 60)),
            Result<bool>(false));
  EXPECT_EQ(rows("SELECT name FROM customers WHERE uuid = 'cust-1'")[0]["name"], "Alpha");
  EXPECT_EQ(apply(message(EntityType::Customer, "cust-1", SyncOperation::Upsert, customer("cust-1", "Remote"), 80)),
            Result<bool>(true));
  EXPECT_EQ(rows("SELECT name FROM customers WHERE uuid = 'cust-1'")[0]["name"], "Remote");

  // A customer that documents point to cannot go; the failure leaves no stamp behind.
  exec("INSERT INTO quotes (uuid, quote_number, user_id, customer_id, customer_name, quote_date, created_at, updated_at) "
       "VALUES ('q-1', 'A-1', 1, 1, 'Alpha', '2025-01-01', 'x', 'x')");
  auto refused = apply(message(EntityType::Customer, "cust-1", SyncOperation::Delete, Json{{"uuid", "cust-1"}}, 90));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to delete entity: FOREIGN KEY")) << refused.error();
  EXPECT_EQ(rows("SELECT hlc_wall_time FROM sync_metadata WHERE entity_uuid = 'cust-1'")[0]["hlc_wall_time"], 80);
}

TEST(ValueText, FollowsTheJsonKind) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {true, "1"}, {false, "0"}, {42, "42"}, {-7, "-7"}, {0.1, "0.1"}, {100.0, "100"}, {1e21, "1e+21"},
      {"text", "text"}, {Json::array({1, "a"}), "[1,\"a\"]"}, {Json{{"k", nullptr}}, "{\"k\":null}"},
  };
  for (const auto& c : cases) EXPECT_EQ(sync_commands::value_to_sql_string(c.value), c.text) << c.value.dump();
}

TEST(UtcMillis, ReadsTheTimestampFormsTheSystemWrites) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00+00:00", 0},
      {"2025-03-14T09:26:53.589Z", 1741944413589},
      {"2025-03-14T09:26:53.589123456+00:00", 1741944413589},
      {"2025-03-14T09:26:53.5+00:00", 1741944413500},
      {"2025-03-14T10:26:53+01:00", 1741944413000},
      {"2025-03-14 09:26:53Z", std::nullopt},
      {"2025-02-30T00:00:00Z", std::nullopt},
      {"2025-03-14T09:26:53", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sync_commands::parse_utc_millis(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace velmora::synctest
