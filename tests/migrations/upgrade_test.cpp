// Upgrading an existing database: data survives the invoice rebuild, and a database whose
// recorded history does not match this release is refused untouched.
#include "migrations/support.h"

namespace velmora::testing {
namespace {

// A database as an older release left it: version 25, invoices with items, appointments linked.
void fill_version_25(const sqlite::Database& db) {
  // Users and customers go in first because the invoices, appointments and items below refer to
  // user 1 and customers 1 and 2 by id.
  run(db, "INSERT INTO users (id, name, uuid) VALUES (1, 'Ann', 'u-1')");
  run(db, "INSERT INTO customers (id, name, created_by, uuid) VALUES (1, 'c1', 1, 'c-1'), (2, 'c2', 1, 'c-2')");
  // Invoice 1 fills every optional column, invoice 2 leaves most of them NULL, and the jump to id
  // 7 leaves a gap, so a later insert can show whether new ids continue after the highest old id
  // (8) or after the row count (4).
  run(db, "INSERT INTO invoices (id, uuid, invoice_number, user_id, customer_id, customer_name, customer_city, "
          "invoice_date, due_date, delivery_date, reference_number, header_text, footer_text, total_amount, status, "
          "notes, pdf_data, locked_at, created_at, updated_at) VALUES "
          "(1, 'i-1', 'INV-2024-0001', 1, 1, 'c1', 'Graz', '2024-01-05', '2024-01-19', '2024-01-04', 'R1', 'H', 'F', "
          "119.0, 'paid', 'n', 'UERG', '2024-01-05T10:00:00.000Z', '2024-01-05T09:00:00.000Z', '2024-01-05T10:00:00.000Z'),"
          "(2, 'i-2', 'INV-2024-0002', 1, 2, 'c2', NULL, '2024-02-01', NULL, NULL, NULL, NULL, NULL, 50.5, 'draft', "
          "NULL, NULL, NULL, 't', 't'),"
          "(7, 'i-7', 'INV-2024-0007', 1, 1, 'c1', NULL, '2024-03-01', NULL, NULL, NULL, NULL, NULL, 0, 'sent', "
          "NULL, NULL, NULL, 't', 't')");
  // Appointments 1 and 2 point at invoices 1 and 2, which is what makes dropping the old invoices
  // table fail under enforcement; appointment 3 has no invoice, so a NULL link must come through
  // the rebuild too.
  run(db, "INSERT INTO appointments (id, customer_id, user_id, title, start_time, end_time, paid, price, invoice_id, uuid) "
          "VALUES (1, 1, 1, 'a1', 's', 'e', 1, 40, 1, 'a-1'), (2, 2, 1, 'a2', 's', 'e', 0, 25.5, 2, 'a-2'), "
          "(3, 1, 1, 'a3', 's', 'e', 0, 0, NULL, 'a-3')");
  // Items cover a linked and an unlinked appointment, several units, tax rates and a discount;
  // invoice 7 gets no items, so deleting it later must leave the count at 3.
  run(db, "INSERT INTO invoice_items (id, invoice_id, appointment_id, position, description, quantity, unit_price, total, "
          "unit, tax_rate, discount, uuid) VALUES "
          "(1, 1, 1, 1, 'Consulting', 2, 40, 80, 'hour', 19, 0, 'ii-1'),"
          "(2, 1, NULL, 2, 'Travel', 1.5, 12, 18, 'flat_rate', 19, 10, 'ii-2'),"
          "(3, 2, 2, 1, 'Session', 1, 50.5, 50.5, 'piece', 0, 0, 'ii-3')");
}

// Ordering by id lets the rows from before and after an upgrade be compared index by index; the
// table name is spliced into the text, so only fixed names are passed in.
Json snapshot(const sqlite::Database& db, std::string_view table) {
  return rows(db, "SELECT * FROM " + std::string(table) + " ORDER BY id");
}

// Every table, index and trigger definition from sqlite_master in a fixed order, dumped to one
// string, so two equal strings mean the schema did not change.
std::string schema_of(const sqlite::Database& db) {
  return rows(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name").dump();
}

// Each test gets its own temporary folder and a database built to version 25 and filled with the
// rows above.
class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the first 25 migrations are built, so the later versions, including the invoice rebuild
    // at 26, are left for the tests to apply.
    db_ = open_at(file(), 25);
    fill_version_25(db_);
  }
  // recorded_versions reopens this path on a separate connection, so it sees only what was
  // committed to the file.
  fs::path file() const { return dir_.path() / "invoice.db"; }
  TempDir dir_;
  sqlite::Database db_;
};

TEST_F(Upgrade, KeepsEveryInvoiceItemAndLinkThroughTheRebuild) {
  // Snapshots are taken before the upgrade, so each later comparison is against what version 25
  // held.
  Json invoices = snapshot(db_, "invoices"), items = snapshot(db_, "invoice_items"),
       appointments = snapshot(db_, "appointments");
  // The full list is passed; the versions already recorded are not run again, only the ones after
  // 25.
  auto r = migrations::apply(db_, migrations::all());
  ASSERT_TRUE(r) << r.error();

  Json after = snapshot(db_, "invoices");
  ASSERT_EQ(after.size(), invoices.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    // The loop walks the old row's keys, so every column that existed before must keep its value,
    // while the columns added later are checked separately: currency defaults to EUR and paid_at
    // starts empty.
    for (auto& [key, value] : invoices[i].items()) EXPECT_EQ(after[i][key], value) << "invoice " << i << " " << key;
    EXPECT_EQ(after[i]["currency"], "EUR");
    EXPECT_TRUE(after[i]["paid_at"].is_null());
  }
  // The first two keys of a rebuilt row are id and uuid, so the rebuild keeps the old column order
  // at the front.
  EXPECT_EQ(after[0].begin().key(), "id");
  EXPECT_EQ(std::next(after[0].begin()).key(), "uuid");

  Json items_after = snapshot(db_, "invoice_items");
  ASSERT_EQ(items_after.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (auto& [key, value] : items[i].items()) EXPECT_EQ(items_after[i][key], value) << "item " << i << " " << key;
    EXPECT_TRUE(items_after[i]["notes"].is_null());
  }
  // Appointments must be identical, including every invoice_id, since the rebuild must not touch
  // the rows that refer to invoices.
  EXPECT_EQ(snapshot(db_, "appointments"), appointments);
  // Version 25 has no company row and the upgrade must not add one; the insert then shows that the
  // new default_currency column defaults to EUR.
  EXPECT_EQ(rows(db_, "SELECT default_currency FROM company_info").size(), 0u);
  run(db_, "INSERT INTO company_info (user_id) VALUES (1)");
  EXPECT_EQ(rows(db_, "SELECT default_currency FROM company_info")[0]["default_currency"], "EUR");

  // Enforcement is back on, the references hold, and new invoices continue after the old ids.
  EXPECT_EQ(rows(db_, "PRAGMA foreign_keys")[0]["foreign_keys"], 1);
  // foreign_key_check returns one row per broken reference, so no rows means every link survived
  // the rebuild.
  EXPECT_EQ(rows(db_, "PRAGMA foreign_key_check").size(), 0u);
  EXPECT_FALSE(db_.execute("DELETE FROM invoices WHERE id = 1"));  // appointment 1 still points at it
  // No id is given, so SQLite picks the next one; 8 rather than 4 shows that the old ids 1, 2 and
  // 7 were kept.
  auto next = db_.execute("INSERT INTO invoices (invoice_number, user_id, customer_name, invoice_date, total_amount) "
                          "VALUES ('INV-2024-0008', 1, 'x', '2024-04-01', 1)");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->last_insert_id, 8);
  // Nothing refers to invoice 7 and it has no items, so the delete succeeds and the item count
  // stays at 3.
  run(db_, "DELETE FROM invoices WHERE id = 7");
  EXPECT_EQ(rows(db_, "SELECT count(*) AS n FROM invoice_items")[0]["n"], 3);
}

TEST_F(Upgrade, RebuildWithEnforcementOnWouldFailAndIsRolledBack) {
  // The fixture is what makes the rebuild dangerous: with enforcement on, the DROP of the old
  // table runs into appointment 1. The failed version leaves nothing behind.
  std::vector<migrations::Migration> list(migrations::all().begin(), migrations::all().end());
  // Index 25 is version 26; with the flag cleared, that version runs with foreign-key enforcement
  // on.
  list[25].without_foreign_keys = false;
  // Captured before the apply, so an equal schema afterwards proves the failed version was rolled
  // back completely.
  std::string before = schema_of(db_);
  auto r = migrations::apply(db_, list);
  ASSERT_FALSE(r);
  // The error names the failing version and carries SQLite's own constraint message.
  EXPECT_NE(r.error().find("migration 26"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("FOREIGN KEY constraint failed"), std::string::npos) << r.error();
  EXPECT_EQ(schema_of(db_), before);
  // Still 25 records on disk: version 26 was not recorded and no version after it ran.
  EXPECT_EQ(recorded_versions(file()), 25);
  EXPECT_EQ(rows(db_, "SELECT count(*) AS n FROM invoice_items")[0]["n"], 3);
}

// One way of making the recorded history disagree with the release, either by editing the database
// or by editing this release's list, together with the exact refusal expected.
struct Tamper {
  std::string_view name;
  std::string_view statement;     // run on the version-25 database, or empty
  std::int64_t list_blank_after;  // version whose text gets one more blank in this release's list, or 0
  // Compared for exact equality with the error that apply returns.
  std::string_view message;
  // gtest prints only the case name when it reports a failing parameter.
  friend void PrintTo(const Tamper& t, std::ostream* os) { *os << t.name; }
};

// Inheriting Upgrade gives each case the filled version-25 database.
class Refusal : public Upgrade, public ::testing::WithParamInterface<Tamper> {};

TEST_P(Refusal, AppliesNothing) {
  const Tamper& t = GetParam();
  // The statement edits the record table directly, before the list is compared against it.
  if (!t.statement.empty()) run(db_, t.statement);
  std::vector<migrations::Migration> list(migrations::all().begin(), migrations::all().end());
  std::string changed;
  // The list is indexed by version minus one; one trailing blank changes the text, and so what is
  // compared with the record, without changing what the SQL does.
  if (t.list_blank_after) {
    // changed is kept at test scope, so the text placed into the list stays alive until apply has
    // run.
    changed = std::string(list[t.list_blank_after - 1].sql) + " ";
    list[t.list_blank_after - 1].sql = changed;
  }
  std::string before = schema_of(db_);
  // Together with the schema, these records prove that the refusal happens before any version runs
  // or is recorded.
  Json records = rows(db_, "SELECT * FROM _velmora_migrations ORDER BY version");
  auto r = migrations::apply(db_, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), t.message);
  EXPECT_EQ(schema_of(db_), before);
  EXPECT_EQ(rows(db_, "SELECT * FROM _velmora_migrations ORDER BY version"), records);
}

// The last argument names each generated test after its case, for example
// Tampered/Refusal.AppliesNothing/FailedRecord.
INSTANTIATE_TEST_SUITE_P(
    Tampered, Refusal,
    ::testing::Values(
        Tamper{"RecordedTextDiffers", "UPDATE _velmora_migrations SET checksum = upper(checksum) WHERE version = 3", 0,
               "migration 3 was previously applied but has been modified"},
        Tamper{"ReleaseTextDiffersByOneBlank", "", 5, "migration 5 was previously applied but has been modified"},
        Tamper{"UnknownRecordedVersion",
               "INSERT INTO _velmora_migrations (version, description, success, checksum, execution_time) "
               "VALUES (99, 'from a newer release', 1, 'x', 0)",
               0, "migration 99 was previously applied but is missing in the resolved migrations"},
        Tamper{"FailedRecord", "UPDATE _velmora_migrations SET success = 0 WHERE version = 12", 0,
               "migration 12 is partially applied; fix and remove its record"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Upgrade, TheIndexVersionRunsOnAFilledDatabaseAndTheLookupsUseIt) {
  auto r = migrations::apply(db_, migrations::all());
  ASSERT_TRUE(r) << r.error();
  // All 34 versions are recorded after upgrading from 25.
  EXPECT_EQ(recorded_versions(file()), 34);
  // integrity_check returns a single row reading ok when the file is sound after the index version
  // has run on existing rows.
  EXPECT_EQ(rows(db_, "PRAGMA integrity_check")[0]["integrity_check"], "ok");
  // What deletes, document lookups and lists ask is answered from an index, not a table scan.
  for (const char* q : {"SELECT * FROM invoice_items WHERE invoice_id = 1",
                        "SELECT id FROM appointments WHERE invoice_id = 1",
                        "SELECT id FROM appointments WHERE customer_id = 1",
                        "SELECT id FROM invoices WHERE customer_id = 1",
                        "SELECT id FROM quotes WHERE customer_id = 1",
                        "SELECT id FROM quote_items WHERE quote_id = 1",
                        "SELECT id FROM customers WHERE created_by = 1",
                        "SELECT id FROM invoices WHERE user_id = 1 ORDER BY invoice_date DESC, id DESC LIMIT 5",
                        "SELECT id FROM invoices WHERE user_id = 1 ORDER BY created_at DESC LIMIT 5",
                        "SELECT id FROM quotes WHERE user_id = 1 ORDER BY quote_date DESC, id DESC LIMIT 5",
                        "SELECT id FROM products WHERE user_id = 1 ORDER BY name, id LIMIT 5",
                        "SELECT id FROM sync_outbox ORDER BY created_at, id LIMIT 100",
                        "SELECT COALESCE(SUM(total_amount), 0) FROM invoices WHERE user_id = 1 AND status = 'paid' "
                        "AND invoice_date >= '2025-01-01' AND invoice_date <= '2025-12-31'"}) {
    // EXPLAIN QUERY PLAN returns one row per step, with the description in its detail column; the
    // steps are joined so they can be searched as one string.
    std::string plan;
    for (const auto& step : rows(db_, std::string("EXPLAIN QUERY PLAN ") + q)) plan += step["detail"].get<std::string>() + "; ";
    // An idx_ index must be used, and no TEMP B-TREE may appear, meaning the ORDER BY is served by
    // index order rather than by a separate sort.
    EXPECT_NE(plan.find("INDEX idx_"), std::string::npos) << q << " -> " << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << q << " -> " << plan;
  }
}

// Earlier builds of the sync engine made its tables and indexes themselves; a database they
// synced goes through the version that now makes them and keeps what they hold.
TEST(Migrations, TheSyncTablesVersionKeepsWhatAnEarlierEngineMade) {
  TempDir dir;
  // At version 30 the sync_outbox table already exists, but the version that creates the other
  // sync tables has not run yet.
  auto db = open_at(dir.path() / "invoice.db", 30);
  // IF NOT EXISTS statements create the tables and indexes with the same names the migration later
  // creates, so the migration must cope with them already being there.
  run(db, "CREATE TABLE IF NOT EXISTS sync_inbox (id INTEGER PRIMARY KEY AUTOINCREMENT, message_id TEXT NOT NULL UNIQUE, "
          "entity_type TEXT NOT NULL, entity_uuid TEXT NOT NULL, operation TEXT NOT NULL, hlc_wall_time INTEGER NOT NULL, "
          "hlc_logical INTEGER NOT NULL, hlc_node_id TEXT NOT NULL, message TEXT NOT NULL, waits_for TEXT NOT NULL, "
          "reason TEXT NOT NULL, received_at TEXT NOT NULL)");
  run(db, "CREATE INDEX IF NOT EXISTS sync_outbox_entity ON sync_outbox(entity_uuid)");
  run(db, "CREATE INDEX IF NOT EXISTS sync_invoices_uuid ON invoices(uuid)");
  run(db, "CREATE TABLE IF NOT EXISTS sync_parts (change_id TEXT NOT NULL, part INTEGER NOT NULL, parts INTEGER NOT NULL, "
          "message TEXT NOT NULL, received_at TEXT NOT NULL, PRIMARY KEY (change_id, part))");
  run(db, "CREATE TABLE IF NOT EXISTS sync_state (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL)");
  // One waiting inbox message and one cursor value stand for the data that must survive.
  run(db, "INSERT INTO sync_inbox (message_id, entity_type, entity_uuid, operation, hlc_wall_time, hlc_logical, "
          "hlc_node_id, message, waits_for, reason, received_at) VALUES ('m-1', 'invoice_items', 'ii-1', 'upsert', 1, 0, "
          "'n', '{}', 'invoices i-1', 'the invoice i-1 is not stored on this device', 't')");
  run(db, "INSERT INTO sync_state (key, value, updated_at) VALUES ('cursor', '41', 't')");

  auto r = migrations::apply(db, migrations::all());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rows(db, "SELECT max(version) AS v FROM _velmora_migrations")[0]["v"], 34);
  EXPECT_EQ(rows(db, "SELECT waits_for FROM sync_inbox")[0]["waits_for"], "invoices i-1");
  EXPECT_EQ(rows(db, "SELECT value FROM sync_state WHERE key = 'cursor'")[0]["value"], "41");
  // In LIKE an unescaped underscore matches any character, so the backslash escape restricts the
  // count to names that really begin with sync_; a fresh database at version 31 supplies the
  // expected count, so the upgrade added no duplicates and missed none.
  EXPECT_EQ(rows(db, "SELECT count(*) AS n FROM sqlite_master WHERE name LIKE 'sync\\_%' ESCAPE '\\'")[0]["n"],
            rows(open_at(dir.path() / "fresh.db", 31),
                 "SELECT count(*) AS n FROM sqlite_master WHERE name LIKE 'sync\\_%' ESCAPE '\\'")[0]["n"]);
  // Every pulled change looks its invoice and its entity's outbox rows up by uuid.
  for (const char* q : {"SELECT id FROM invoices WHERE uuid = 'i-1'",
                        "SELECT id FROM sync_outbox WHERE entity_uuid = 'c-1' AND entity_type = 'customers'"}) {
    std::string plan;
    for (const auto& step : rows(db, std::string("EXPLAIN QUERY PLAN ") + q)) plan += step["detail"].get<std::string>() + "; ";
    // The indexes that the earlier engine made under their sync_ names must still serve these uuid
    // lookups.
    EXPECT_NE(plan.find("INDEX sync_"), std::string::npos) << q << " -> " << plan;
  }
}

// A database that two devices' offline saves left with several company records for one user
// keeps the one saved last, as the screens read it; other users' records stay.
TEST(Migrations, TheCompanyVersionKeepsTheRecordSavedLastOfEachUser) {
  TempDir dir;
  // Built to 32, where several company rows per user are still allowed, so the duplicates below
  // can be inserted.
  auto db = open_at(dir.path() / "invoice.db", 32);
  run(db, "INSERT INTO users (id, name, uuid) VALUES (1, 'a', 'u-1'), (2, 'b', 'u-2'), (3, 'c', 'u-3')");
  // User 1 has three rows, and the latest updated_at (Beta) must win over an older one and a NULL;
  // user 2 has a tie, which is broken by the higher id (5); user 3 has a single row with a NULL
  // time, which is kept.
  run(db, "INSERT INTO company_info (id, user_id, uuid, company_name, created_at, updated_at) VALUES "
          "(1, 1, 'c-1', 'Alpha Neu GmbH', 't', '2025-01-01T10:00:00.000Z'),"
          "(2, 1, 'c-2', 'Beta GmbH', 't', '2025-01-02T10:00:00.000Z'),"
          "(3, 1, 'c-3', 'Old', 't', NULL),"
          "(4, 2, 'c-4', 'Same time low', 't', '2025-01-01T10:00:00.000Z'),"
          "(5, 2, 'c-5', 'Same time high', 't', '2025-01-01T10:00:00.000Z'),"
          "(6, 3, 'c-6', 'Only one', 't', NULL)");
  auto r = migrations::apply(db, migrations::all());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rows(db, "SELECT user_id, company_name FROM company_info ORDER BY user_id"),
            Json::parse(R"([{"user_id":1,"company_name":"Beta GmbH"},{"user_id":2,"company_name":"Same time high"},)"
                        R"({"user_id":3,"company_name":"Only one"}])"));
}

TEST(Migrations, AVersionAppendedLaterIsApplied) {
  TempDir dir;
  // A database already at the last version of this release, so only the appended version is left
  // to run.
  auto db = open_at(dir.path() / "invoice.db", 34);
  std::vector<migrations::Migration> list(migrations::all().begin(), migrations::all().end());
  // The fields are the version, the description and the SQL.
  list.push_back({35, "add a later table", "CREATE TABLE later (id INTEGER PRIMARY KEY)"});
  auto r = migrations::apply(db, list);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rows(db, "SELECT max(version) AS v FROM _velmora_migrations")[0]["v"], 35);
  // The table exists and is empty, proving that version 35's statement ran.
  EXPECT_EQ(rows(db, "SELECT count(*) AS n FROM later")[0]["n"], 0);
}

TEST(Migrations, AFailingVersionKeepsTheVersionsBeforeIt) {
  TempDir dir;
  // At 28, version 29, which adds paid_at, has not run yet.
  auto db = open_at(dir.path() / "invoice.db", 28);
  // Version 29 fails when its column already exists (bookkeeping that does not match the tables).
  run(db, "ALTER TABLE invoices ADD COLUMN paid_at TEXT");
  auto r = migrations::apply(db, migrations::all());
  ASSERT_FALSE(r);
  // The message reads "Failed to apply migration N (description): " followed by SQLite's message.
  EXPECT_EQ(r.error(), "Failed to apply migration 29 (add paid_at column to invoices): duplicate column name: paid_at");
  // Versions up to 28 stay recorded, and neither 29 nor any later version is.
  EXPECT_EQ(recorded_versions(dir.path() / "invoice.db"), 28);
  // The failure leaves no transaction open on the connection.
  EXPECT_FALSE(db.in_transaction());
}

}  // namespace
}  // namespace velmora::testing
