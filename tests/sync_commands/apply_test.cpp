// Applying one remote change to a migrated database, in process.
#include "bridges/sql_bridge.h"
#include "migrations/migrations.h"
#include "support.h"
#include "sync_commands/apply.h"
#include "sync_commands/inbox.h"
#include "sync_commands/outgoing.h"

namespace velmora::synctest {
namespace {

using sync::protocol::EntityType;
using sync::protocol::SyncOperation;
using sync_commands::ApplyContext;
using sync_commands::ApplyOutcome;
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
  // "applied", "skipped", "waits <table> <uuid>" / "waits clock", or the failure with its kind.
  std::string apply(const SyncMessage& m) {
    auto r = apply_sync_message(*ctx, m);
    if (!r) return (r.error().passing ? "passing: " : "refused: ") + r.error().text;
    switch (r->kind) {
      case ApplyOutcome::Applied:
        return "applied";
      case ApplyOutcome::Skipped:
        return "skipped";
      case ApplyOutcome::Waits:
        return "waits " + r->waits_for;
    }
    return "?";
  }

  Json customer(const std::string& uuid, const std::string& name) {
    return Json{{"id", 77}, {"name", name}, {"email", nullptr}, {"created_by", 1}, {"uuid", uuid}, {"is_deleted", false}};
  }

  TempDir dir;
  sqlite::Database db;
  std::optional<ApplyContext> ctx;
};

TEST_F(ApplyTest, AppliesOnlyStampsNewerThanTheRecordedOne) {
  auto first = message(EntityType::Customer, "cust-2", SyncOperation::Upsert, customer("cust-2", "First"), 1000);
  ASSERT_EQ(apply(first), "applied");
  EXPECT_EQ(rows("SELECT name, email, is_deleted FROM customers WHERE uuid = 'cust-2'"),
            Json::parse(R"([{"name":"First","email":null,"is_deleted":0}])"));
  // The sender's local id is never stored.
  EXPECT_NE(rows("SELECT id FROM customers WHERE uuid = 'cust-2'")[0]["id"], 77);
  EXPECT_EQ(rows("SELECT entity_type, hlc_wall_time, hlc_logical, hlc_node_id, is_synced, checksum FROM sync_metadata"),
            Json::parse(R"([{"entity_type":"customers","hlc_wall_time":1000,"hlc_logical":0,
                            "hlc_node_id":"00000000000000bb","is_synced":1,"checksum":""}])"));
  EXPECT_EQ(apply(first), "skipped");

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
    EXPECT_EQ(apply(m), c.applied ? "applied" : "skipped") << c.wall << "/" << c.logical << "/" << c.node;
  }
}

TEST_F(ApplyTest, UpsertsUpdateInPlaceAndKeepWhatRefersToTheRow) {
  exec("INSERT INTO invoices (id, uuid, invoice_number, user_id, customer_id, customer_name, invoice_date, total_amount) "
       "VALUES (5, 'inv-1', 'INV-1', 1, 1, 'Alpha', '2025-01-01', 10)");
  exec("INSERT INTO invoice_items (id, invoice_id, position, description, unit_price, total, uuid) "
       "VALUES (9, 5, 1, 'Work', 10, 10, 'item-1')");

  // A customer that an invoice points to is changed, not replaced.
  ASSERT_EQ(apply(message(EntityType::Customer, "cust-1", SyncOperation::Upsert, customer("cust-1", "Alpha GmbH"), 10)),
            "applied");
  EXPECT_EQ(rows("SELECT id, name FROM customers WHERE uuid = 'cust-1'"), Json::parse(R"([{"id":1,"name":"Alpha GmbH"}])"));

  // An invoice keeps its local id and its items; the sender's customer id travels as it is.
  Json invoice{{"id", 40},          {"uuid", "inv-1"},        {"invoice_number", "INV-1"}, {"user_id", 1},
               {"customer_id", 1},  {"customer_name", "Alpha GmbH"}, {"invoice_date", "2025-01-02"},
               {"total_amount", 12.5}, {"status", "sent"},    {"locked_at", nullptr}};
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-1", SyncOperation::Upsert, invoice, 10)), "applied");
  EXPECT_EQ(rows("SELECT id, status, total_amount, invoice_date FROM invoices"),
            Json::parse(R"([{"id":5,"status":"sent","total_amount":12.5,"invoice_date":"2025-01-02"}])"));
  EXPECT_EQ(rows("SELECT id, invoice_id FROM invoice_items"), Json::parse(R"([{"id":9,"invoice_id":5}])"));

  // Items find their parent by uuid; the sender's invoice_id is its own local id.
  Json item{{"id", 3}, {"invoice_id", 40}, {"position", 2}, {"description", "More"}, {"quantity", 1.5},
            {"unit_price", 4}, {"total", 6}, {"uuid", "item-2"}, {"_invoice_uuid", "inv-1"}};
  ASSERT_EQ(apply(message(EntityType::InvoiceItem, "item-2", SyncOperation::Upsert, item, 11)), "applied");
  EXPECT_EQ(rows("SELECT invoice_id, quantity FROM invoice_items WHERE uuid = 'item-2'"),
            Json::parse(R"([{"invoice_id":5,"quantity":1.5}])"));

  // A parent that is not stored here makes it wait, never a reference to an unrelated invoice.
  item["_invoice_uuid"] = "inv-unknown";
  item["uuid"] = "item-3";
  EXPECT_EQ(apply(message(EntityType::InvoiceItem, "item-3", SyncOperation::Upsert, item, 12)), "waits invoices inv-unknown");
  EXPECT_EQ(rows("SELECT count(*) AS n FROM invoice_items WHERE uuid = 'item-3'")[0]["n"], 0);
  EXPECT_EQ(rows("SELECT count(*) AS n FROM sync_metadata WHERE entity_uuid = 'item-3'")[0]["n"], 0);

  // Every other reference finds its row by the uuid sent beside it; without one it stays as sent.
  exec("INSERT INTO customers (id, name, created_by, uuid) VALUES (2, 'Beta', 1, 'cust-2')");
  Json other{{"id", 41}, {"uuid", "inv-9"}, {"invoice_number", "INV-9"}, {"user_id", 7}, {"_user_uuid", "user-1"},
             {"customer_id", 3}, {"_customer_uuid", "cust-2"}, {"customer_name", "Beta"},
             {"invoice_date", "2025-01-02"}, {"total_amount", 1}};
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-9", SyncOperation::Upsert, other, 13)), "applied");
  EXPECT_EQ(rows("SELECT user_id, customer_id FROM invoices WHERE uuid = 'inv-9'"),
            Json::parse(R"([{"user_id":1,"customer_id":2}])"));
  other["_customer_uuid"] = "cust-unknown";
  EXPECT_EQ(apply(message(EntityType::Invoice, "inv-9", SyncOperation::Upsert, other, 14)), "waits customers cust-unknown");
  other.erase("_customer_uuid");
  other["customer_id"] = 1;
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-9", SyncOperation::Upsert, other, 15)), "applied");
  EXPECT_EQ(rows("SELECT customer_id FROM invoices WHERE uuid = 'inv-9'")[0]["customer_id"], 1);

  // Deleting the invoice takes its items with it.
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-1", SyncOperation::Delete, Json{{"id", 40}, {"uuid", "inv-1"}}, 20)),
            "applied");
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
    EXPECT_TRUE(r.starts_with("refused: " + c.error_start)) << r;
  }
  EXPECT_EQ(rows("SELECT count(*) AS n FROM customers WHERE uuid = 'cust-9'")[0]["n"], 0);
  EXPECT_EQ(rows("SELECT count(*) AS n FROM sync_metadata")[0]["n"], 0);
}

TEST_F(ApplyTest, LocksAreFinal) {
  exec("INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, invoice_date, total_amount) "
       "VALUES ('inv-2', 'INV-2', 1, 'Alpha', '2025-01-01', 10)");
  Json locked{{"uuid", "inv-2"}, {"locked_at", "2025-03-14T09:26:53.589Z"}, {"pdf_data", "JVBERi0x"}};
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-2", SyncOperation::Lock, locked, 100)), "applied");
  EXPECT_EQ(rows("SELECT locked_at, pdf_data FROM invoices"),
            Json::parse(R"([{"locked_at":"2025-03-14T09:26:53.589Z","pdf_data":"JVBERi0x"}])"));

  // An edit made elsewhere before the lock was known does not unlock it, nor drop its PDF, nor
  // change what the PDF shows: it sets only what the screens allow on a sent invoice, and loses
  // the rest as a conflict.
  Json edit{{"uuid", "inv-2"}, {"invoice_number", "INV-2"}, {"user_id", 1}, {"customer_name", "Alpha"},
            {"invoice_date", "2025-01-01"}, {"total_amount", 11}, {"status", "paid"}, {"paid_at", "2025-04-01"},
            {"locked_at", nullptr}, {"pdf_data", nullptr}};
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-2", SyncOperation::Upsert, edit, 200)), "applied");
  EXPECT_EQ(rows("SELECT total_amount, status, paid_at, locked_at, pdf_data FROM invoices"),
            Json::parse(R"([{"total_amount":10.0,"status":"paid","paid_at":"2025-04-01",)"
                        R"("locked_at":"2025-03-14T09:26:53.589Z","pdf_data":"JVBERi0x"}])"));
  EXPECT_EQ(ctx->conflicts, 1u);
  edit["total_amount"] = 10;  // the status alone is no conflict
  edit["status"] = "cancelled";
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-2", SyncOperation::Upsert, edit, 210)), "applied");
  EXPECT_EQ(rows("SELECT status FROM invoices")[0]["status"], "cancelled");
  EXPECT_EQ(ctx->conflicts, 1u);
  edit["status"] = "paid";

  // A later lock changes nothing, an earlier one (made elsewhere at the same time) takes over, so
  // that every device keeps the same; a lock stamped before a newer edit still locks, and leaves
  // no stamp that would keep an older edit out.
  locked["locked_at"] = "2026-01-01T00:00:00.000Z";
  EXPECT_EQ(apply(message(EntityType::Invoice, "inv-2", SyncOperation::Lock, locked, 300)), "skipped");
  EXPECT_EQ(rows("SELECT locked_at FROM invoices")[0]["locked_at"], "2025-03-14T09:26:53.589Z");
  Json earlier{{"uuid", "inv-2"}, {"locked_at", "2025-03-14T09:00:00.000Z"}, {"pdf_data", "JVBERi0y"}};
  EXPECT_EQ(apply(message(EntityType::Invoice, "inv-2", SyncOperation::Lock, earlier, 150)), "applied");
  EXPECT_EQ(rows("SELECT locked_at, pdf_data FROM invoices"),
            Json::parse(R"([{"locked_at":"2025-03-14T09:00:00.000Z","pdf_data":"JVBERi0y"}])"));
  EXPECT_EQ(apply(message(EntityType::Invoice, "inv-2", SyncOperation::Lock, earlier, 150)), "skipped");
  exec("INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, invoice_date, total_amount) "
       "VALUES ('inv-3', 'INV-3', 1, 'Alpha', '2025-01-01', 10)");
  edit["uuid"] = "inv-3";
  edit["invoice_number"] = "INV-3";
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-3", SyncOperation::Upsert, edit, 500)), "applied");
  locked["uuid"] = "inv-3";
  EXPECT_EQ(apply(message(EntityType::Invoice, "inv-3", SyncOperation::Lock, locked, 600)), "applied");
  EXPECT_EQ(rows("SELECT locked_at FROM invoices WHERE uuid = 'inv-3'")[0]["locked_at"], "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(rows("SELECT hlc_wall_time FROM sync_metadata WHERE entity_uuid = 'inv-3'")[0]["hlc_wall_time"], 500);
  edit["total_amount"] = 12;
  EXPECT_EQ(apply(message(EntityType::Invoice, "inv-3", SyncOperation::Upsert, edit, 550)), "applied");
  // A lock of an invoice that is not here yet waits for it; of another kind of record changes nothing.
  locked["uuid"] = "inv-4";
  EXPECT_EQ(apply(message(EntityType::Invoice, "inv-4", SyncOperation::Lock, locked, 400)), "waits invoices inv-4");
  EXPECT_EQ(apply(message(EntityType::Customer, "cust-1", SyncOperation::Lock, locked, 400)), "skipped");
  EXPECT_EQ(rows("SELECT name FROM customers WHERE uuid = 'cust-1'")[0]["name"], "Alpha");
}

// A lock carries the invoice as it was sent: where it takes hold, an edit made beside it is undone
// (row and items), and later edits of the items lose.
TEST_F(ApplyTest, ALockBringsBackTheDocumentThatWasSent) {
  Json sent{{"id", 3},           {"uuid", "inv-6"},       {"invoice_number", "INV-6"}, {"user_id", 9},
            {"customer_id", 9},  {"customer_name", "Alpha"}, {"invoice_date", "2025-01-01"}, {"total_amount", 119},
            {"status", "sent"}, {"locked_at", nullptr},     {"pdf_data", nullptr}};
  Json item{{"id", 4}, {"uuid", "item-6"}, {"invoice_id", 3}, {"position", 1}, {"description", "Design"},
            {"quantity", 1}, {"unit_price", 119}, {"total", 119}};
  auto created = message(EntityType::Invoice, "inv-6", SyncOperation::Upsert, sent, 100);
  created.additions = Json{{"_user_uuid", "user-1"}, {"_customer_uuid", "cust-1"}, {"_items", Json::array({item})}};
  ASSERT_EQ(apply(created), "applied");
  // Edited elsewhere before the lock was known: another customer name, amount and item.
  Json edited = sent;
  edited["customer_name"] = "Mallory";
  edited["total_amount"] = 1;
  Json cheap = item;
  cheap["uuid"] = "item-cheap";
  cheap["description"] = "Cheap";
  auto edit = message(EntityType::Invoice, "inv-6", SyncOperation::Upsert, edited, 200);
  edit.additions = Json{{"_user_uuid", "user-1"}, {"_customer_uuid", "cust-1"}, {"_items", Json::array({cheap})}};
  ASSERT_EQ(apply(edit), "applied");
  ASSERT_EQ(rows("SELECT description FROM invoice_items"), Json::parse(R"([{"description":"Cheap"}])"));

  Json at_lock = sent;
  at_lock["locked_at"] = "2025-03-14T09:26:53.589Z";
  at_lock["pdf_data"] = "JVBERi0x";
  auto lock = message(EntityType::Invoice, "inv-6", SyncOperation::Lock, at_lock, 150);
  lock.additions = Json{{"_user_uuid", "user-1"}, {"_customer_uuid", "cust-1"}, {"_items", Json::array({item})}};
  ASSERT_EQ(apply(lock), "applied");
  EXPECT_EQ(rows("SELECT invoice_number, customer_id, customer_name, total_amount, status, pdf_data FROM invoices"),
            Json::parse(R"([{"invoice_number":"INV-6","customer_id":1,"customer_name":"Alpha","total_amount":119.0,)"
                        R"("status":"sent","pdf_data":"JVBERi0x"}])"));
  EXPECT_EQ(rows("SELECT description FROM invoice_items"), Json::parse(R"([{"description":"Design"}])"));
  EXPECT_EQ(ctx->conflicts, 1u);

  // An item edit of the sent invoice, as a device that sends items on their own would: it loses.
  Json renamed = item;
  renamed["description"] = "Renamed";
  renamed["_invoice_uuid"] = "inv-6";
  EXPECT_EQ(apply(message(EntityType::InvoiceItem, "item-6", SyncOperation::Upsert, renamed, 300)), "skipped");
  EXPECT_EQ(apply(message(EntityType::InvoiceItem, "item-6", SyncOperation::Delete, Json{{"uuid", "item-6"}}, 310)),
            "skipped");
  EXPECT_EQ(rows("SELECT description FROM invoice_items"), Json::parse(R"([{"description":"Design"}])"));
  EXPECT_EQ(ctx->conflicts, 3u);
}

// A device that deleted an invoice which another had sent gets the sent row back, lock and all
// but without its items; a later version of the locked invoice brings them, as it brings the
// lock, and the lock, when it comes, finds the document complete.
TEST_F(ApplyTest, ALockAlreadyHereByTheSentRowStillBringsItsItems) {
  Json sent{{"uuid", "inv-9"},  {"invoice_number", "INV-9"}, {"user_id", 1}, {"customer_name", "Alpha"},
            {"invoice_date", "2025-01-01"}, {"total_amount", 119}, {"status", "sent"},
            {"locked_at", "2025-03-14T09:26:53.589Z"}, {"pdf_data", "JVBERi0x"}};
  Json item{{"uuid", "item-9"}, {"position", 1}, {"description", "Design"}, {"quantity", 1}, {"unit_price", 119},
            {"total", 119}};
  const Json additions{{"_user_uuid", "user-1"}, {"_items", Json::array({item})}};
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-9", SyncOperation::Upsert, sent, 100, 1)), "applied");
  auto later = message(EntityType::Invoice, "inv-9", SyncOperation::Upsert, sent, 300);
  later.additions = additions;
  ASSERT_EQ(apply(later), "applied");
  ASSERT_EQ(rows("SELECT description FROM invoice_items"), Json::parse(R"([{"description":"Design"}])"));

  auto lock = message(EntityType::Invoice, "inv-9", SyncOperation::Lock, sent, 200);
  lock.additions = additions;
  EXPECT_EQ(apply(lock), "skipped");  // nothing newly locked
  EXPECT_EQ(rows("SELECT description FROM invoice_items"), Json::parse(R"([{"description":"Design"}])"));
  EXPECT_EQ(rows("SELECT locked_at, pdf_data, total_amount FROM invoices"),
            Json::parse(R"([{"locked_at":"2025-03-14T09:26:53.589Z","pdf_data":"JVBERi0x","total_amount":119.0}])"));
  // Another lock, made later elsewhere, brings nothing.
  Json other = sent;
  other["locked_at"] = "2026-01-01T00:00:00.000Z";
  auto late = message(EntityType::Invoice, "inv-9", SyncOperation::Lock, other, 400);
  late.additions = Json{{"_user_uuid", "user-1"}, {"_items", Json::array()}};
  EXPECT_EQ(apply(late), "skipped");
  EXPECT_EQ(rows("SELECT description FROM invoice_items"), Json::parse(R"([{"description":"Design"}])"));
}

TEST_F(ApplyTest, DeletesAndLocalPendingChangesBlockOlderChanges) {
  // A delete of an entity that is not here is recorded; an older upsert then stays out.
  ASSERT_EQ(apply(message(EntityType::Customer, "cust-5", SyncOperation::Delete, Json{{"uuid", "cust-5"}}, 50)),
            "applied");
  EXPECT_EQ(apply(message(EntityType::Customer, "cust-5", SyncOperation::Upsert, customer("cust-5", "Old"), 40)),
            "skipped");
  EXPECT_EQ(rows("SELECT count(*) AS n FROM customers WHERE uuid = 'cust-5'")[0]["n"], 0);

  // An edit waiting in this device's outbox that is newer wins once it is sent.
  exec("INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, payload, hlc_wall_time, hlc_logical, "
       "created_at) VALUES ('m1', 'cust-1', 'customers', 'upsert', '{}', 70, 0, '2025-01-01T00:00:00.000Z')");
  EXPECT_EQ(apply(message(EntityType::Customer, "cust-1", SyncOperation::Upsert, customer("cust-1", "Remote"), 60)),
            "skipped");
  EXPECT_EQ(rows("SELECT name FROM customers WHERE uuid = 'cust-1'")[0]["name"], "Alpha");
  EXPECT_EQ(apply(message(EntityType::Customer, "cust-1", SyncOperation::Upsert, customer("cust-1", "Remote"), 80)),
            "applied");
  EXPECT_EQ(rows("SELECT name FROM customers WHERE uuid = 'cust-1'")[0]["name"], "Remote");

  // A customer that documents point to stays, and goes out again just above the delete, so that
  // the devices that deleted it get it back. The delete comes again: nothing more happens.
  exec("INSERT INTO quotes (uuid, quote_number, user_id, customer_id, customer_name, quote_date, created_at, updated_at) "
       "VALUES ('q-1', 'A-1', 1, 1, 'Alpha', '2025-01-01', 'x', 'x')");
  exec("DELETE FROM sync_outbox");
  auto remove = message(EntityType::Customer, "cust-1", SyncOperation::Delete, Json{{"uuid", "cust-1"}}, 90, 3);
  EXPECT_EQ(apply(remove), "skipped");
  EXPECT_EQ(apply(remove), "skipped");
  EXPECT_EQ(ctx->conflicts, 1u);
  EXPECT_EQ(rows("SELECT name FROM customers WHERE uuid = 'cust-1'")[0]["name"], "Remote");
  EXPECT_EQ(rows("SELECT hlc_wall_time FROM sync_metadata WHERE entity_uuid = 'cust-1'")[0]["hlc_wall_time"], 90);
  Json queued = rows("SELECT entity_uuid, entity_type, operation, payload, hlc_wall_time, hlc_logical FROM sync_outbox");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["entity_type"], "customers");
  EXPECT_EQ(queued[0]["operation"], "upsert");
  EXPECT_EQ(queued[0]["hlc_wall_time"], 90);
  EXPECT_EQ(queued[0]["hlc_logical"], 4);
  EXPECT_EQ(Json::parse(queued[0]["payload"].get<std::string>())["name"], "Remote");
}

// Within one batch the outbox is looked at once; the row a refused delete queues still counts for
// the changes after it.
TEST_F(ApplyTest, WithinOneBatchTheChangeARefusedDeleteQueuesBlocksOlderChanges) {
  exec("INSERT INTO quotes (uuid, quote_number, user_id, customer_id, customer_name, quote_date, created_at, updated_at) "
       "VALUES ('q-1', 'A-1', 1, 1, 'Alpha', '2025-01-01', 'x', 'x')");
  auto batch = ctx->remember_lookups();
  EXPECT_EQ(apply(message(EntityType::Customer, "cust-2", SyncOperation::Upsert, customer("cust-2", "Beta"), 80)),
            "applied");
  EXPECT_EQ(apply(message(EntityType::Customer, "cust-1", SyncOperation::Delete, Json{{"uuid", "cust-1"}}, 90, 3)),
            "skipped");
  // Above the delete, below the copy sent again: the copy wins everywhere, so it wins here.
  EXPECT_EQ(apply(message(EntityType::Customer, "cust-1", SyncOperation::Upsert, customer("cust-1", "Remote"), 90, 3,
                          "ffffffffffffffff")),
            "skipped");
  EXPECT_EQ(rows("SELECT name FROM customers WHERE uuid = 'cust-1'")[0]["name"], "Alpha");
  EXPECT_EQ(apply(message(EntityType::Customer, "cust-1", SyncOperation::Upsert, customer("cust-1", "Newer"), 91)),
            "applied");
  EXPECT_EQ(rows("SELECT name FROM customers WHERE uuid = 'cust-1'")[0]["name"], "Newer");
}

// An invoice payload as its sender's data layer writes it, with the items it carries.
Json invoice_payload(const std::string& uuid, const std::string& number, const std::string& created_at,
                     double total, const Json& items = nullptr) {
  Json p{{"id", 90},           {"uuid", uuid},   {"invoice_number", number}, {"user_id", 1}, {"_user_uuid", "user-1"},
         {"customer_id", nullptr}, {"customer_name", "Alpha"}, {"invoice_date", "2025-01-01"},
         {"total_amount", total},  {"created_at", created_at}};
  if (!items.is_null()) p["_items"] = items;
  return p;
}

Json item_payload(const std::string& uuid, const std::string& invoice_uuid, int position, double price) {
  return Json{{"id", 50 + position}, {"invoice_id", 90},          {"position", position}, {"description", uuid},
              {"quantity", 1},       {"unit_price", price},        {"total", price},       {"uuid", uuid},
              {"_invoice_uuid", invoice_uuid}};
}

TEST_F(ApplyTest, OfTwoDocumentsWithOneNumberTheLaterCreatedOneIsSuffixedOnEveryDevice) {
  auto numbers = [&] {
    return rows("SELECT uuid, invoice_number FROM invoices ORDER BY uuid");
  };
  // Stored here, created at 10:00.
  exec("INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, invoice_date, total_amount, created_at) "
       "VALUES ('bbbb0000-local', 'INV-2025-0001', 1, 'Alpha', '2025-01-01', 0, '2025-01-01T10:00:00.000Z')");
  // One created earlier elsewhere takes the number; the one here gets the suffix.
  EXPECT_EQ(apply(message(EntityType::Invoice, "aaaa0000-early", SyncOperation::Upsert,
                          invoice_payload("aaaa0000-early", "INV-2025-0001", "2025-01-01T09:00:00.000Z", 0), 10)),
            "applied");
  // One created later elsewhere is suffixed itself.
  EXPECT_EQ(apply(message(EntityType::Invoice, "cccc0000-late", SyncOperation::Upsert,
                          invoice_payload("cccc0000-late", "INV-2025-0001", "2025-01-01T11:00:00.000Z", 0), 11)),
            "applied");
  EXPECT_EQ(numbers(), Json::parse(R"([{"uuid":"aaaa0000-early","invoice_number":"INV-2025-0001"},
                                       {"uuid":"bbbb0000-local","invoice_number":"INV-2025-0001-bbbb"},
                                       {"uuid":"cccc0000-late","invoice_number":"INV-2025-0001-cccc"}])"));
  EXPECT_EQ(ctx->conflicts, 2u);
  // A later edit sent with the suffixed number (as its device now shows it) keeps it.
  EXPECT_EQ(apply(message(EntityType::Invoice, "cccc0000-late", SyncOperation::Upsert,
                          invoice_payload("cccc0000-late", "INV-2025-0001-cccc", "2025-01-01T11:00:00.000Z", 0), 12)),
            "applied");
  EXPECT_EQ(numbers()[2]["invoice_number"], "INV-2025-0001-cccc");

  // Once the number is free again, the earliest of the others takes it back.
  EXPECT_EQ(apply(message(EntityType::Invoice, "aaaa0000-early", SyncOperation::Delete,
                          Json{{"id", 90}, {"uuid", "aaaa0000-early"}}, 13)),
            "applied");
  ASSERT_TRUE(sync_commands::settle_numbers(*ctx, "invoices"));
  EXPECT_EQ(numbers(), Json::parse(R"([{"uuid":"bbbb0000-local","invoice_number":"INV-2025-0001"},
                                       {"uuid":"cccc0000-late","invoice_number":"INV-2025-0001-cccc"}])"));
  // A document made here meanwhile with a number that an earlier document should keep gives it up.
  exec("UPDATE invoices SET invoice_number = 'INV-2025-0001-bbbb' WHERE uuid = 'bbbb0000-local'");
  exec("INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, invoice_date, total_amount, created_at) "
       "VALUES ('dddd0000-new', 'INV-2025-0001', 1, 'Alpha', '2025-01-01', 0, '2025-01-02T00:00:00.000Z')");
  ASSERT_TRUE(sync_commands::settle_numbers(*ctx, "invoices"));
  EXPECT_EQ(numbers(), Json::parse(R"([{"uuid":"bbbb0000-local","invoice_number":"INV-2025-0001"},
                                       {"uuid":"cccc0000-late","invoice_number":"INV-2025-0001-cccc"},
                                       {"uuid":"dddd0000-new","invoice_number":"INV-2025-0001-dddd"}])"));
  // Nothing of it goes to the outbox: every device comes to the same by itself.
  EXPECT_EQ(rows("SELECT count(*) AS n FROM sync_outbox")[0]["n"], 0);
}

// Settling runs on every pass that changed documents; a business with years of invoices must not
// pay a scan of all of them for the few that carry a suffix.
TEST_F(ApplyTest, SettlingReadsOnlyTheSuffixedDocumentsThroughTheirIndex) {
  for (const auto& [table, index] : {std::pair{"invoices", "idx_invoices_number_suffixed"},
                                     std::pair{"quotes", "idx_quotes_number_suffixed"}}) {
    SCOPED_TRACE(table);
    std::string plan;
    for (const auto& step : rows("EXPLAIN QUERY PLAN " + sync_commands::suffixed_documents_query(table)))
      plan += step["detail"].get<std::string>() + "; ";
    EXPECT_NE(plan.find(index), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;  // the index gives the order too
  }
  EXPECT_EQ(sync_commands::suffixed_documents_query("customers"), "");
}

TEST_F(ApplyTest, ADocumentHoldsExactlyTheItemsOfItsWinningVersion) {
  auto items = [&] { return rows("SELECT uuid, position, invoice_id FROM invoice_items ORDER BY position"); };
  auto v1 = invoice_payload("inv-7", "INV-7", "2025-01-01T09:00:00.000Z", 30,
                            Json::array({item_payload("i-1", "inv-7", 1, 10), item_payload("i-2", "inv-7", 2, 20)}));
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-7", SyncOperation::Upsert, v1, 100)), "applied");
  const Json id = rows("SELECT id FROM invoices WHERE uuid = 'inv-7'")[0]["id"];
  EXPECT_EQ(items(), (Json::array({{{"uuid", "i-1"}, {"position", 1}, {"invoice_id", id}},
                                   {{"uuid", "i-2"}, {"position", 2}, {"invoice_id", id}}})));

  // Two devices replaced the items: the newer version wins whatever the order, its items only.
  auto newer = invoice_payload("inv-7", "INV-7", "2025-01-01T09:00:00.000Z", 5,
                               Json::array({item_payload("i-3", "inv-7", 1, 5)}));
  auto older = invoice_payload("inv-7", "INV-7", "2025-01-01T09:00:00.000Z", 8,
                               Json::array({item_payload("i-4", "inv-7", 1, 8)}));
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-7", SyncOperation::Upsert, newer, 300)), "applied");
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-7", SyncOperation::Upsert, older, 200)), "skipped");
  EXPECT_EQ(items(), (Json::array({{{"uuid", "i-3"}, {"position", 1}, {"invoice_id", id}}})));
  EXPECT_EQ(rows("SELECT total_amount FROM invoices WHERE uuid = 'inv-7'")[0]["total_amount"], 5.0);

  // Item changes of senders whose documents carry the items are left to the documents; those of
  // senders that do not are applied as they come.
  Json marked = item_payload("i-4", "inv-7", 2, 8);
  marked["_in_document"] = true;
  EXPECT_EQ(apply(message(EntityType::InvoiceItem, "i-4", SyncOperation::Upsert, marked, 400)), "skipped");
  EXPECT_EQ(apply(message(EntityType::InvoiceItem, "i-3", SyncOperation::Delete,
                          Json{{"uuid", "i-3"}, {"_in_document", true}}, 400)),
            "skipped");
  EXPECT_EQ(items().size(), 1u);
  EXPECT_EQ(apply(message(EntityType::InvoiceItem, "i-5", SyncOperation::Upsert, item_payload("i-5", "inv-7", 2, 1), 400)),
            "applied");
  EXPECT_EQ(items().size(), 2u);

  // A version whose items are not listed leaves the items as they are.
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-7", SyncOperation::Upsert,
                          invoice_payload("inv-7", "INV-7", "2025-01-01T09:00:00.000Z", 6), 500)),
            "applied");
  EXPECT_EQ(items().size(), 2u);
  // A version that lists no items has none.
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-7", SyncOperation::Upsert,
                          invoice_payload("inv-7", "INV-7", "2025-01-01T09:00:00.000Z", 0, Json::array()), 600)),
            "applied");
  EXPECT_EQ(items(), Json::array());
  // Items that are not objects with a uuid are refused with the whole version.
  auto broken = invoice_payload("inv-7", "INV-7", "2025-01-01T09:00:00.000Z", 1, Json::array({Json{{"position", 1}}}));
  EXPECT_EQ(apply(message(EntityType::Invoice, "inv-7", SyncOperation::Upsert, broken, 700)),
            "refused: Payload field _items holds an item without a uuid");
}

TEST_F(ApplyTest, ChangesStampedFarAheadOfTheClockWait) {
  const std::uint64_t now = ctx->now_ms();
  struct Case {
    std::uint64_t wall;
    std::string outcome;
  } cases[] = {
      // A clock hours off (a wrong time zone) is taken; one days off is a broken clock's.
      {now + 2 * 3600 * 1000, "applied"},
      {now + sync_commands::kMaxClockLeadMs - 60 * 1000, "applied"},
      {now + sync_commands::kMaxClockLeadMs + 60 * 1000, "waits clock"},
      {UINT64_MAX, "waits clock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply(message(EntityType::Customer, "cust-1", SyncOperation::Upsert, customer("cust-1", "Clocked"), c.wall)),
              c.outcome)
        << c.wall;
  }
  // A stamp recorded far ahead by an older build does not keep later changes out.
  exec("UPDATE sync_metadata SET hlc_wall_time = ? WHERE entity_uuid = 'cust-1'", Json::array({INT64_MAX}));
  EXPECT_EQ(apply(message(EntityType::Customer, "cust-1", SyncOperation::Upsert, customer("cust-1", "Genuine"), now)),
            "applied");
  EXPECT_EQ(rows("SELECT name FROM customers WHERE uuid = 'cust-1'")[0]["name"], "Genuine");
}

TEST_F(ApplyTest, WaitingChangesApplyOnceWhatTheyNeedIsHere) {
  auto keep = [&](const SyncMessage& m) {
    auto r = apply_sync_message(*ctx, m);
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->kind, ApplyOutcome::Waits);
    ASSERT_TRUE(sync_commands::keep_waiting(*ctx, m, *r));
    ASSERT_TRUE(sync_commands::keep_waiting(*ctx, m, *r));  // the same message again: kept once
  };
  // An invoice of a customer not here yet, and its lock; a customer change overtaken before it applies.
  Json invoice = invoice_payload("inv-8", "INV-8", "2025-01-01T09:00:00.000Z", 0, Json::array());
  invoice["customer_id"] = 4;
  invoice["_customer_uuid"] = "cust-4";
  keep(message(EntityType::Invoice, "inv-8", SyncOperation::Upsert, invoice, 100));
  keep(message(EntityType::Invoice, "inv-8", SyncOperation::Lock,
               Json{{"uuid", "inv-8"}, {"locked_at", "2025-02-01T00:00:00.000Z"}, {"pdf_data", "JVBERi0x"}}, 110));
  Json orphan = invoice_payload("inv-9", "INV-9", "2025-01-01T09:00:00.000Z", 0, Json::array());
  orphan["customer_id"] = 5;
  orphan["_customer_uuid"] = "cust-5";
  keep(message(EntityType::Invoice, "inv-9", SyncOperation::Upsert, orphan, 100));
  EXPECT_EQ(sync_commands::count_waiting(db), 3u);

  auto nothing_yet = sync_commands::retry_waiting(*ctx);
  EXPECT_EQ(nothing_yet.applied, 0u);
  EXPECT_EQ(sync_commands::count_waiting(db), 3u);

  // The customer arrives: the invoice, then its lock, apply in one retry.
  ASSERT_EQ(apply(message(EntityType::Customer, "cust-4", SyncOperation::Upsert, customer("cust-4", "Delta"), 50)),
            "applied");
  // The other invoice is deleted before its customer ever comes: it no longer waits.
  ASSERT_EQ(apply(message(EntityType::Invoice, "inv-9", SyncOperation::Delete, Json{{"id", 1}, {"uuid", "inv-9"}}, 200)),
            "applied");
  auto retried = sync_commands::retry_waiting(*ctx);
  EXPECT_EQ(retried.errors, std::vector<std::string>());
  EXPECT_EQ(retried.applied, 2u);
  EXPECT_EQ(sync_commands::count_waiting(db), 0u);
  EXPECT_EQ(rows("SELECT i.locked_at, c.name FROM invoices i JOIN customers c ON c.id = i.customer_id"),
            Json::parse(R"([{"locked_at":"2025-02-01T00:00:00.000Z","name":"Delta"}])"));
}

TEST_F(ApplyTest, ALockedInvoiceIsNotDeletedButSentOutAgain) {
  exec("INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, invoice_date, total_amount, locked_at) "
       "VALUES ('inv-5', 'INV-5', 1, 'Alpha', '2025-01-01', 10, '2025-02-01T00:00:00.000Z')");
  EXPECT_EQ(apply(message(EntityType::Invoice, "inv-5", SyncOperation::Delete, Json{{"id", 3}, {"uuid", "inv-5"}}, 70)),
            "skipped");
  EXPECT_EQ(rows("SELECT count(*) AS n FROM invoices WHERE uuid = 'inv-5'")[0]["n"], 1);
  EXPECT_EQ(rows("SELECT entity_uuid, operation, hlc_wall_time, hlc_logical FROM sync_outbox"),
            Json::parse(R"([{"entity_uuid":"inv-5","operation":"upsert","hlc_wall_time":70,"hlc_logical":1}])"));
}

// The payload goes out as the interface wrote it; beside it go the parent uuids, the item mark
// and a document's items (with an invoice's lock too); a key the row carries itself is not repeated.
TEST_F(ApplyTest, OutgoingAdditionsCarryWhatTheReceiverNeeds) {
  exec("INSERT INTO invoices (id, uuid, invoice_number, user_id, customer_id, customer_name, invoice_date, due_date, "
       "total_amount, status) VALUES (5, 'inv-1', 'INV-1', 1, 1, 'Alpha', '2025-03-14', '2025-03-28', 6, 'draft')");
  exec("INSERT INTO invoice_items (id, invoice_id, position, description, unit_price, total, uuid) "
       "VALUES (9, 5, 1, 'Work', 3, 6, 'item-1')");
  struct Case {
    std::string table;
    SyncOperation op;
    std::string uuid, payload;
    bool with_items;
    Json additions;  // "_items" as "ITEMS": the document's one stored item
  } cases[] = {
      {"invoice_items", SyncOperation::Upsert, "item-1", "{ \"uuid\": \"item-1\", \"invoice_id\": 5 }\n", true,
       Json::parse(R"({"_in_document":true,"_invoice_uuid":"inv-1"})")},
      {"invoice_items", SyncOperation::Upsert, "item-1", R"({"invoice_id":5,"_invoice_uuid":"x"})", true,
       Json::parse(R"({"_in_document":true})")},
      {"invoice_items", SyncOperation::Delete, "item-1", R"({"uuid":"item-1"})", true, Json::parse(R"({"_in_document":true})")},
      {"customers", SyncOperation::Upsert, "cust-1", R"({"name":"Alpha","created_by":1})", true,
       Json::parse(R"({"_created_by_uuid":"user-1"})")},
      {"customers", SyncOperation::Upsert, "cust-1", R"({"name":"Alpha","created_by":99})", true, Json::object()},
      {"customers", SyncOperation::Delete, "cust-1", R"({"id":1,"uuid":"cust-1"})", true, Json::object()},
      {"invoices", SyncOperation::Upsert, "inv-1", R"({"uuid":"inv-1","customer_id":1})", true,
       Json::parse(R"({"_customer_uuid":"cust-1","_items":"ITEMS"})")},
      {"invoices", SyncOperation::Upsert, "inv-1", R"({"uuid":"inv-1","customer_id":1})", false,
       Json::parse(R"({"_customer_uuid":"cust-1"})")},
      {"invoices", SyncOperation::Lock, "inv-1", R"({"uuid":"inv-1","user_id":1,"locked_at":"x"})", true,
       Json::parse(R"({"_user_uuid":"user-1","_items":"ITEMS"})")},
      {"invoices", SyncOperation::Upsert, "inv-1", "[1]", true, Json::object()},
  };
  for (const auto& c : cases) {
    auto out = sync_commands::outgoing_additions(*ctx, c.table, c.op, c.uuid, c.payload, c.with_items);
    ASSERT_TRUE(out) << c.payload << ": " << out.error();
    Json got = *out;
    if (got.contains("_items")) {
      ASSERT_EQ(got["_items"].size(), 1u) << got.dump();
      EXPECT_EQ(got["_items"][0]["uuid"], "item-1");
      EXPECT_EQ(got["_items"][0]["_invoice_uuid"], "inv-1");
      got["_items"] = "ITEMS";
    }
    EXPECT_EQ(got, c.additions) << c.table << " " << c.payload;
  }
}

// A receiver takes the additions as members of the row; the row's own columns stay the row's.
TEST_F(ApplyTest, AdditionsBesideThePayloadReachTheRowAndOlderFormsStillApply) {
  Json row{{"id", 40}, {"name", "Beta"}, {"email", nullptr}, {"created_by", 7}, {"uuid", "cust-9"}};
  auto beside = message(EntityType::Customer, "cust-9", SyncOperation::Upsert, row, 100);
  beside.additions = Json{{"_created_by_uuid", "user-1"}, {"name", "not a column of the additions"}};
  ASSERT_EQ(apply(beside), "applied");
  Json inside_row = row;
  inside_row["uuid"] = "cust-8";
  inside_row["_created_by_uuid"] = "user-1";
  ASSERT_EQ(apply(message(EntityType::Customer, "cust-8", SyncOperation::Upsert, inside_row, 100)), "applied");
  EXPECT_EQ(rows("SELECT uuid, name, created_by FROM customers WHERE uuid IN ('cust-8', 'cust-9') ORDER BY uuid"),
            Json::parse(R"([{"uuid":"cust-8","name":"Beta","created_by":1},{"uuid":"cust-9","name":"Beta","created_by":1}])"));
}

// Of a user's company records, the one saved last stays, judged by what this device knows of
// the stored one: its recorded stamp, its change still queued here, or else its last save.
TEST_F(ApplyTest, OfTwoCompanyRecordsOfOneUserTheOneSavedLastStays) {
  const std::uint64_t at = 1'700'000'000'000;  // 2023-11-14T22:13:20.000Z
  struct Case {
    const char* what;
    std::optional<std::uint64_t> recorded, queued;
    const char* updated_at;
    const char* stays;
  } cases[] = {
      {"recorded earlier", at - 1, std::nullopt, "2030-01-01T00:00:00.000Z", "c-there"},
      {"recorded later", at + 1, std::nullopt, "2000-01-01T00:00:00.000Z", "c-here"},
      {"queued later", std::nullopt, at + 1, "2000-01-01T00:00:00.000Z", "c-here"},
      {"queued earlier, recorded later", at + 5, at - 5, "2000-01-01T00:00:00.000Z", "c-here"},
      {"never sent, saved earlier", std::nullopt, std::nullopt, "2023-11-14T22:13:19.999Z", "c-there"},
      {"never sent, saved later", std::nullopt, std::nullopt, "2023-11-14T22:13:20.001Z", "c-here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM company_info");
    exec("DELETE FROM sync_metadata");
    exec("DELETE FROM sync_outbox");
    ctx.emplace(db, "0000000000000aaa");
    exec("INSERT INTO company_info (user_id, uuid, company_name, created_at, updated_at) VALUES (1, 'c-here', 'Here', ?, ?)",
         Json::array({c.updated_at, c.updated_at}));
    if (c.recorded) {
      ASSERT_TRUE(sync_commands::record_stamp(*ctx, "c-here", "company_info", {*c.recorded, 0, "0000000000000ccc"}, ""));
    }
    if (c.queued)
      exec("INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, payload, hlc_wall_time, hlc_logical, "
           "created_at) VALUES ('m', 'c-here', 'company_info', 'upsert', '{}', ?, 0, 't')",
           Json::array({static_cast<std::int64_t>(*c.queued)}));
    Json there{{"id", 9}, {"user_id", 4}, {"_user_uuid", "user-1"}, {"uuid", "c-there"}, {"company_name", "There"},
               {"updated_at", "2023-11-14T22:13:20.000Z"}};
    const auto m = message(EntityType::CompanyInfo, "c-there", SyncOperation::Upsert, there, at);
    EXPECT_EQ(apply(m), std::string(c.stays) == "c-there" ? "applied" : "skipped");
    EXPECT_EQ(rows("SELECT uuid FROM company_info WHERE user_id = 1"), Json::parse(std::string(R"([{"uuid":")") + c.stays + "\"}]"));
    // Settled either way: the same change again is not newer.
    EXPECT_EQ(apply(m), "skipped");
  }
}

}  // namespace
}  // namespace velmora::synctest

namespace velmora::synctest {
namespace {

using sync_commands::ApplyFailure;

// What waits here is bounded: a flood beyond the bounds is refused and the file does not grow;
// entries past their age go and are reported once.
class KeptChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sql::open_migrated(dir.path() / "invoice.db", migrations::all());
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    ctx.emplace(db, "0000000000000aaa");
  }
  std::int64_t pages() { return (*db.select("PRAGMA page_count"))[0]["page_count"].get<std::int64_t>(); }
  std::int64_t count(const std::string& sql) { return (*db.select(sql))[0]["n"].get<std::int64_t>(); }
  void exec(const std::string& sql) {
    auto r = db.exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }

  SyncMessage change(const std::string& id, std::uint32_t part = 0, std::uint32_t parts = 0, std::string piece = "") {
    SyncMessage m;
    m.message_id = part ? id + "#" + std::to_string(part) : id;
    m.device_id = "00000000000000bb";
    m.entity_type = EntityType::InvoiceItem;
    m.entity_uuid = "item-" + id;
    m.hlc = {1000, 0, "00000000000000bb"};
    m.encrypted_payload = part ? "" : R"({"uuid":"item-)" + id + R"(","invoice_id":1,"_invoice_uuid":"inv-x"})";
    m.part = part;
    m.parts = parts;
    if (part) m.piece = std::move(piece);
    return m;
  }
  std::string keep(const SyncMessage& m) {
    auto r = sync_commands::keep_waiting(*ctx, m, ApplyOutcome{ApplyOutcome::Waits, "invoices inv-x", "no invoice"});
    return r ? "kept" : r.error().text;
  }
  std::string part(const SyncMessage& m) {
    auto r = sync_commands::take_part(*ctx, m);
    if (!r) return r.error().text;
    return r->whole ? "whole" : "kept";
  }

  TempDir dir;
  sqlite::Database db;
  std::optional<ApplyContext> ctx;
};

TEST_F(KeptChangesTest, AFloodOfWaitingChangesIsRefusedBeyondTheBoundWithoutGrowingTheFile) {
  // All but three places taken, straight in the table.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
       std::to_string(sync_commands::kMaxWaitingChanges - 3) +
       ") INSERT INTO sync_inbox (message_id, entity_type, entity_uuid, operation, hlc_wall_time, hlc_logical, "
       "hlc_node_id, message, waits_for, reason, received_at) SELECT 'old-' || i, 'invoice_items', 'u', 'upsert', 1, 0, "
       "'n', '{}', 'invoices x', 'r', strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(keep(change("m" + std::to_string(i))), "kept");
  const std::int64_t full = pages();
  for (int i = 3; i < 40; ++i)
    EXPECT_TRUE(keep(change("m" + std::to_string(i))).starts_with("Too many changes wait to be applied")) << i;
  EXPECT_EQ(pages(), full);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sync_inbox"), sync_commands::kMaxWaitingChanges);
  EXPECT_EQ(keep(change("m1")), "kept");  // one kept already takes no new place

  // The bytes bound holds for fewer, larger changes too.
  exec("DELETE FROM sync_inbox");
  exec("INSERT INTO sync_inbox (message_id, entity_type, entity_uuid, operation, hlc_wall_time, hlc_logical, "
       "hlc_node_id, message, waits_for, reason, received_at) VALUES ('big', 'invoice_items', 'u', 'upsert', 1, 0, 'n', "
       "substr(hex(zeroblob(" + std::to_string(sync_commands::kMaxWaitingBytes / 2) + ")), 1001), 'x', 'r', "
       "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))");
  EXPECT_EQ(keep(change("small")), "kept");
  SyncMessage large = change("large");
  large.encrypted_payload = R"({"notes":")" + std::string(3000, 'n') + R"("})";
  const std::string refused = keep(large);
  EXPECT_TRUE(refused.starts_with("Too many changes wait")) << refused;

  auto report = sync_commands::take_dropped_report(db);
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("38 found no room"), std::string::npos) << *report;
  EXPECT_FALSE(sync_commands::take_dropped_report(db));  // said once
}

TEST_F(KeptChangesTest, AFloodOfIncompletePartsIsRefusedWhileChangesAlreadyBegunStillComplete) {
  // A real change in three parts; its first part arrives before the flood.
  SyncMessage whole = change("real");
  whole.encrypted_payload = R"({"uuid":"item-real","notes":")" + std::string(3000, 'r') + R"("})";
  auto pieces = sync::protocol::split_message(whole, 1500);
  ASSERT_TRUE(pieces) << pieces.error();
  ASSERT_GE(pieces->size(), 3u);
  EXPECT_EQ(part((*pieces)[0]), "kept");
  for (std::int64_t i = 1; i < sync_commands::kMaxIncompleteChanges; ++i)
    EXPECT_EQ(part(change("c" + std::to_string(i), 1, 2, std::string(2000, 'x'))), "kept") << i;
  const std::int64_t full = pages();
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(part(change("flood" + std::to_string(i), 1, 2, std::string(60000, 'x')))
                    .starts_with("Too many parts of changes wait"))
        << i;
  }
  EXPECT_EQ(pages(), full);
  // The change already begun takes its other parts, and is whole.
  for (std::size_t i = 1; i + 1 < pieces->size(); ++i) EXPECT_EQ(part((*pieces)[i]), "kept");
  auto last = sync_commands::take_part(*ctx, pieces->back());
  ASSERT_TRUE(last && last->whole) << (last ? "not whole" : last.error().text);
  EXPECT_EQ(*last->whole, whole);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT change_id) AS n FROM sync_parts WHERE part > 0"),
            sync_commands::kMaxIncompleteChanges - 1);
}

TEST_F(KeptChangesTest, EntriesPastTheirAgeAreDroppedAndReportedOnce) {
  EXPECT_EQ(keep(change("fresh")), "kept");
  EXPECT_EQ(keep(change("stale")), "kept");
  EXPECT_EQ(part(change("p-fresh", 1, 2, "{")), "kept");
  EXPECT_EQ(part(change("p-stale", 1, 3, "{")), "kept");
  EXPECT_EQ(part(change("p-stale", 2, 3, "}")), "kept");
  exec("UPDATE sync_inbox SET received_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-31 days') WHERE message_id = 'stale'");
  exec("UPDATE sync_parts SET received_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-8 days') WHERE change_id = 'p-stale'");
  EXPECT_FALSE(sync_commands::take_dropped_report(db));
  sync_commands::expire_waiting(*ctx);
  EXPECT_EQ(*db.select("SELECT message_id FROM sync_inbox"), Json::parse(R"([{"message_id":"fresh"}])"));
  EXPECT_EQ(*db.select("SELECT DISTINCT change_id FROM sync_parts"), Json::parse(R"([{"change_id":"p-fresh"}])"));
  auto report = sync_commands::take_dropped_report(db);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report,
            "Changes of other devices were dropped without being applied: 1 waited longer than 30 days for what they "
            "need; 1 came in parts that did not all arrive within 7 days. Import a snapshot from another device to get "
            "them.");
  sync_commands::expire_waiting(*ctx);
  EXPECT_FALSE(sync_commands::take_dropped_report(db));
}

}  // namespace
}  // namespace velmora::synctest
