// The schema a fresh database ends with, and the rules it enforces.
#include "migrations/support.h"

namespace velmora::testing {
namespace {

// name|type|notnull|default|pk, as PRAGMA table_info reports a column.
struct Table {
  std::string_view name;
  std::vector<std::string_view> columns;
};

// Every application table a fresh database must have; the tests compare this list against the
// database, both as a set of names and column by column. notnull is 1 only where NOT NULL was
// declared, which is why primary keys such as id and stream_name show 0.
const std::vector<Table> kTables = {
    {"users",
     {"id|INTEGER|0||1", "name|TEXT|1||0", "created_at|TEXT|0||0", "updated_at|TEXT|0||0",
      "onboarding_completed|INTEGER|1|0|0", "uuid|TEXT|0||0", "is_deleted|INTEGER|1|0|0"}},
    {"customers",
     {"id|INTEGER|0||1", "name|TEXT|1||0", "email|TEXT|0||0", "phone|TEXT|0||0", "company_name|TEXT|0||0",
      "vat_number|TEXT|0||0", "address|TEXT|0||0", "postal_code|TEXT|0||0", "city|TEXT|0||0", "country|TEXT|0||0",
      "created_by|INTEGER|1||0", "created_at|TEXT|0||0", "updated_at|TEXT|0||0", "uuid|TEXT|0||0",
      "is_deleted|INTEGER|1|0|0"}},
    {"appointments",
     {"id|INTEGER|0||1", "customer_id|INTEGER|1||0", "user_id|INTEGER|1||0", "title|TEXT|1||0",
      "description|TEXT|0||0", "notes|TEXT|0||0", "start_time|TEXT|1||0", "end_time|TEXT|1||0",
      "paid|INTEGER|0|0|0", "price|REAL|0|0|0", "invoice_id|INTEGER|0||0", "created_at|TEXT|0||0",
      "updated_at|TEXT|0||0", "uuid|TEXT|0||0", "is_deleted|INTEGER|1|0|0"}},
    {"invoices",
     {"id|INTEGER|0||1", "uuid|TEXT|0||0", "invoice_number|TEXT|1||0", "user_id|INTEGER|1||0",
      "customer_id|INTEGER|0||0", "customer_name|TEXT|1||0", "customer_email|TEXT|0||0", "customer_phone|TEXT|0||0",
      "customer_address|TEXT|0||0", "customer_postal_code|TEXT|0||0", "customer_city|TEXT|0||0",
      "customer_country|TEXT|0||0", "invoice_date|TEXT|1||0", "due_date|TEXT|0||0", "delivery_date|TEXT|0||0",
      "reference_number|TEXT|0||0", "header_text|TEXT|0||0", "footer_text|TEXT|0||0", "total_amount|REAL|1||0",
      "status|TEXT|0|'draft'|0", "notes|TEXT|0||0", "pdf_data|TEXT|0||0", "locked_at|TEXT|0||0",
      "is_deleted|INTEGER|0|0|0", "created_at|TEXT|0||0", "updated_at|TEXT|0||0", "currency|TEXT|0|'EUR'|0",
      "paid_at|TEXT|0||0"}},
    {"invoice_items",
     {"id|INTEGER|0||1", "invoice_id|INTEGER|1||0", "appointment_id|INTEGER|0||0", "position|INTEGER|1||0",
      "description|TEXT|1||0", "quantity|INTEGER|0|1|0", "unit_price|REAL|1||0", "total|REAL|1||0",
      "unit|TEXT|1|'piece'|0", "tax_rate|REAL|1|0|0", "discount|REAL|1|0|0", "uuid|TEXT|0||0",
      "is_deleted|INTEGER|1|0|0", "notes|TEXT|0||0"}},
    {"company_info",
     {"id|INTEGER|0||1", "user_id|INTEGER|1||0", "company_name|TEXT|0||0", "address|TEXT|0||0",
      "postal_code|TEXT|0||0", "city|TEXT|0||0", "country|TEXT|0||0", "vat_number|TEXT|0||0",
      "tax_number|TEXT|0||0", "tax_percentage|REAL|0||0", "iban|TEXT|0||0", "bic|TEXT|0||0", "logo|TEXT|0||0",
      "created_at|TEXT|0||0", "updated_at|TEXT|0||0", "bank_name|TEXT|0||0", "default_invoice_header|TEXT|0||0",
      "default_invoice_footer|TEXT|0||0", "default_quote_header|TEXT|0||0", "default_quote_footer|TEXT|0||0",
      "contact_person|TEXT|0||0", "uuid|TEXT|0||0", "is_deleted|INTEGER|1|0|0", "default_currency|TEXT|0|'EUR'|0"}},
    {"quotes",
     {"id|INTEGER|0||1", "quote_number|TEXT|1||0", "user_id|INTEGER|1||0", "customer_id|INTEGER|1||0",
      "customer_name|TEXT|1||0", "customer_email|TEXT|0||0", "customer_phone|TEXT|0||0",
      "customer_address|TEXT|0||0", "customer_postal_code|TEXT|0||0", "customer_city|TEXT|0||0",
      "customer_country|TEXT|0||0", "quote_date|TEXT|1||0", "valid_until|TEXT|0||0", "total_amount|REAL|1|0|0",
      "status|TEXT|1|'draft'|0", "notes|TEXT|0||0", "pdf_data|TEXT|0||0", "created_at|TEXT|1||0",
      "updated_at|TEXT|1||0", "header_text|TEXT|0||0", "footer_text|TEXT|0||0", "uuid|TEXT|0||0",
      "is_deleted|INTEGER|1|0|0", "currency|TEXT|0|'EUR'|0"}},
    {"quote_items",
     {"id|INTEGER|0||1", "quote_id|INTEGER|1||0", "position|INTEGER|1||0", "description|TEXT|1||0",
      "quantity|REAL|1|1|0", "unit_price|REAL|1|0|0", "total|REAL|1|0|0", "unit|TEXT|1|'piece'|0",
      "tax_rate|REAL|1|0|0", "discount|REAL|1|0|0", "uuid|TEXT|0||0", "is_deleted|INTEGER|1|0|0",
      "notes|TEXT|0||0"}},
    {"products",
     {"id|INTEGER|0||1", "user_id|INTEGER|1||0", "name|TEXT|1||0", "description|TEXT|0||0",
      "unit_price|REAL|1|0|0", "unit|TEXT|1|'piece'|0", "tax_rate|REAL|1|0|0", "created_at|TEXT|1||0",
      "updated_at|TEXT|1||0", "uuid|TEXT|0||0", "is_deleted|INTEGER|1|0|0"}},
    {"sync_device",
     {"id|INTEGER|0||1", "device_id|TEXT|1||0", "device_name|TEXT|0||0", "is_self|INTEGER|1|0|0",
      "last_seen_at|TEXT|0||0", "created_at|TEXT|1||0"}},
    {"sync_metadata",
     {"entity_uuid|TEXT|1||1", "entity_type|TEXT|1||2", "hlc_wall_time|INTEGER|1||0", "hlc_logical|INTEGER|1||0",
      "hlc_node_id|TEXT|1||0", "checksum|TEXT|1||0", "is_synced|INTEGER|1|0|0", "synced_at|TEXT|0||0",
      "created_at|TEXT|1||0", "updated_at|TEXT|1||0"}},
    {"sync_outbox",
     {"id|INTEGER|0||1", "message_id|TEXT|1||0", "entity_uuid|TEXT|1||0", "entity_type|TEXT|1||0",
      "operation|TEXT|1||0", "payload|TEXT|1||0", "hlc_wall_time|INTEGER|1||0", "hlc_logical|INTEGER|1||0",
      "attempts|INTEGER|1|0|0", "last_attempt_at|TEXT|0||0", "created_at|TEXT|1||0"}},
    {"sync_cursor",
     {"stream_name|TEXT|0||1", "sequence_number|INTEGER|1||0", "last_message_id|TEXT|0||0",
      "updated_at|TEXT|1||0"}},
    {"sync_inbox",
     {"id|INTEGER|0||1", "message_id|TEXT|1||0", "entity_type|TEXT|1||0", "entity_uuid|TEXT|1||0",
      "operation|TEXT|1||0", "hlc_wall_time|INTEGER|1||0", "hlc_logical|INTEGER|1||0", "hlc_node_id|TEXT|1||0",
      "message|TEXT|1||0", "waits_for|TEXT|1||0", "reason|TEXT|1||0", "received_at|TEXT|1||0"}},
    {"sync_parts",
     {"change_id|TEXT|1||1", "part|INTEGER|1||2", "parts|INTEGER|1||0", "message|TEXT|1||0",
      "received_at|TEXT|1||0"}},
    {"sync_state", {"key|TEXT|0||1", "value|TEXT|1||0", "updated_at|TEXT|1||0"}},
};

// name -> "table(col, col)" plus " unique" for unique indexes.
const std::map<std::string, std::string> kIndexes = {
    {"idx_users_uuid", "users(uuid) unique"},
    {"idx_customers_uuid", "customers(uuid) unique"},
    {"idx_appointments_uuid", "appointments(uuid) unique"},
    {"idx_invoice_items_uuid", "invoice_items(uuid) unique"},
    {"idx_quotes_uuid", "quotes(uuid) unique"},
    {"idx_quote_items_uuid", "quote_items(uuid) unique"},
    {"idx_products_uuid", "products(uuid) unique"},
    {"idx_company_info_uuid", "company_info(uuid) unique"},
    {"idx_sync_metadata_unsynced", "sync_metadata(is_synced, entity_type)"},
    {"idx_sync_metadata_hlc", "sync_metadata(hlc_wall_time, hlc_logical)"},
    {"idx_sync_outbox_pending", "sync_outbox(attempts, created_at)"},
    {"idx_invoice_items_invoice_id", "invoice_items(invoice_id)"},
    {"idx_quote_items_quote_id", "quote_items(quote_id)"},
    {"idx_appointments_invoice_id", "appointments(invoice_id)"},
    {"idx_appointments_customer_id", "appointments(customer_id)"},
    {"idx_invoices_customer_id", "invoices(customer_id)"},
    {"idx_quotes_customer_id", "quotes(customer_id)"},
    {"idx_customers_created_by", "customers(created_by)"},
    {"idx_products_user_name", "products(user_id, name)"},
    {"idx_invoices_user_date", "invoices(user_id, invoice_date)"},
    {"idx_invoices_user_created", "invoices(user_id, created_at)"},
    {"idx_invoices_user_status", "invoices(user_id, status, invoice_date, currency, total_amount, customer_id, customer_name)"},
    {"idx_quotes_user_date", "quotes(user_id, quote_date)"},
    {"idx_quotes_user_created", "quotes(user_id, created_at)"},
    {"idx_sync_outbox_order", "sync_outbox(created_at, id)"},
    {"sync_outbox_entity", "sync_outbox(entity_uuid)"},
    {"sync_invoices_uuid", "invoices(uuid)"},
    {"idx_invoices_number_suffixed", "invoices(<expression>, uuid)"},
    {"idx_invoices_number", "invoices(invoice_number)"},
    {"idx_quotes_number_suffixed", "quotes(<expression>, uuid)"},
};

std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Each test gets its own temporary directory holding invoice.db, opened at version 34, the number
// of records the records test expects.
class FreshSchema : public ::testing::Test {
 protected:
  // Runs before every test, so no test sees rows or changes left by another.
  void SetUp() override { db_ = open_at(dir_.path() / "invoice.db", 34); }
  // Declared before db_, so it is destroyed after it: the connection is closed before the
  // directory is removed.
  TempDir dir_;
  sqlite::Database db_;
};

// Table names are compared as a set, but each table's columns are compared as a vector, so a
// reordered column fails.
TEST_F(FreshSchema, HasExactlyTheTablesWithTheirColumnsInStoredOrder) {
  std::set<std::string> expected_names, actual_names;
  for (const auto& t : kTables) expected_names.insert(std::string(t.name));
  // Leaves out SQLite's internal sqlite_ tables and the migration bookkeeping table, so only the
  // application tables are compared with kTables.
  for (const auto& r : rows(db_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                 "AND name <> '_velmora_migrations'"))
    actual_names.insert(r["name"].get<std::string>());
  // A missing or extra table fails here, before the per-table checks.
  EXPECT_EQ(actual_names, expected_names);

  // Walks kTables, so a table that exists but is not listed is caught only by the name check
  // above.
  for (const auto& t : kTables) {
    // Tags any failure below with the table it came from.
    SCOPED_TRACE(std::string(t.name));
    std::vector<std::string> actual;
    for (const auto& c : rows(db_, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
                              Json::array({std::string(t.name)})))
      actual.push_back(text_of(c["name"]) + "|" + text_of(c["type"]) + "|" + text_of(c["notnull"]) + "|" +
                       text_of(c["dflt_value"]) + "|" + text_of(c["pk"]));
    // A failing table shows both full column lists side by side.
    EXPECT_EQ(actual, std::vector<std::string>(t.columns.begin(), t.columns.end()));
  }
}

// Builds the same "table(cols) unique" text for each index in the database and compares it to
// kIndexes.
TEST_F(FreshSchema, HasExactlyTheNamedIndexesAndNoUniqueOneOnInvoicesUuid) {
  std::map<std::string, std::string> actual;
  // sql IS NOT NULL skips the automatic indexes SQLite makes for PRIMARY KEY and UNIQUE
  // constraints, so only indexes made with CREATE INDEX are listed.
  for (const auto& ix : rows(db_, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
    std::string name = ix["name"], table = ix["tbl_name"];
    std::string cols;
    // Key columns in seqno order; an expression column has a null name and is shown as
    // <expression>, as in idx_invoices_number_suffixed.
    for (const auto& c : rows(db_, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", Json::array({name})))
      cols += (cols.empty() ? "" : ", ") + (c["name"].is_null() ? std::string("<expression>") : c["name"].get<std::string>());
    // The unique flag comes from the table's index list filtered by this name; at(0) throws if the
    // index is not listed.
    auto unique = rows(db_, "SELECT \"unique\" AS u FROM pragma_index_list(?) WHERE name = ?", Json::array({table, name}));
    // For example idx_users_uuid becomes "users(uuid) unique".
    actual[name] = table + "(" + cols + ")" + (unique.at(0)["u"] == 1 ? " unique" : "");
  }
  // Map equality fails on any missing, extra or changed index; a unique index on invoices(uuid)
  // would show as " unique" on sync_invoices_uuid and fail.
  EXPECT_EQ(actual, kIndexes);
}

// Each foreign key is rendered as "from>table.to on_delete" and compared per table as a set, so
// order does not matter.
TEST_F(FreshSchema, ReferencesPointWhereTheSchemaSays) {
  // table -> "from>table.to action", in declaration order as SQLite lists them
  std::map<std::string, std::set<std::string>> expected = {
      {"customers", {"created_by>users.id NO ACTION"}},
      {"appointments",
       {"invoice_id>invoices.id NO ACTION", "customer_id>customers.id NO ACTION", "user_id>users.id NO ACTION"}},
      {"invoices", {"user_id>users.id NO ACTION", "customer_id>customers.id NO ACTION"}},
      {"invoice_items", {"invoice_id>invoices.id CASCADE", "appointment_id>appointments.id NO ACTION"}},
      {"company_info", {"user_id>users.id NO ACTION"}},
      {"quotes", {"user_id>users.id NO ACTION", "customer_id>customers.id NO ACTION"}},
      {"quote_items", {"quote_id>quotes.id CASCADE"}},
      {"products", {"user_id>users.id NO ACTION"}},
  };
  // Walks every table in kTables, not only those in expected.
  for (const auto& t : kTables) {
    std::set<std::string> actual;
    // on_delete holds the delete action as SQLite names it, such as CASCADE or NO ACTION.
    for (const auto& fk : rows(db_, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?)",
                               Json::array({std::string(t.name)})))
      actual.insert(text_of(fk["from"]) + ">" + text_of(fk["table"]) + "." + text_of(fk["to"]) + " " +
                    text_of(fk["on_delete"]));
    // operator[] yields an empty set for tables not in expected, so the sync tables and users must
    // have no foreign keys at all.
    EXPECT_EQ(actual, expected[std::string(t.name)]) << t.name;
  }
}

TEST_F(FreshSchema, EnforcesReferencesUniquenessAndAffinity) {
  // User 1 is the target of every reference the inserts below make.
  run(db_, "INSERT INTO users (id, name, uuid) VALUES (1, 'u', 'u-1')");
  // created_by must name an existing user; uuid c-1 is reused below to hit the unique index.
  run(db_, "INSERT INTO customers (id, name, created_by, uuid) VALUES (1, 'c', 1, 'c-1')");
  // An invoice without a customer is fine since the rebuild; a quote still needs one.
  run(db_, "INSERT INTO invoices (id, uuid, invoice_number, user_id, customer_name, invoice_date, total_amount) "
           "VALUES (1, 'same', 'INV-1', 1, 'x', '2025-01-01', 10)");
  // Fails because quotes.customer_id is NOT NULL and this insert omits it.
  EXPECT_FALSE(db_.execute("INSERT INTO quotes (quote_number, user_id, customer_name, quote_date, created_at, updated_at) "
                           "VALUES ('A-1', 1, 'x', '2025-01-01', 't', 't')"));
  // Invoices lost their unique uuid index in the rebuild; the other tables keep theirs.
  EXPECT_TRUE(db_.execute("INSERT INTO invoices (uuid, invoice_number, user_id, customer_name, invoice_date, total_amount) "
                          "VALUES ('same', 'INV-2', 1, 'x', '2025-01-01', 10)"));
  // Same uuid as customer 1, refused by idx_customers_uuid.
  auto dup = db_.execute("INSERT INTO customers (name, created_by, uuid) VALUES ('d', 1, 'c-1')");
  // ASSERT stops the test so error() is read only on a failed result.
  ASSERT_FALSE(dup);
  // The exact SQLite message, naming table and column.
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: customers.uuid");
  // Foreign keys are enforced on our connections.
  auto orphan = db_.execute("INSERT INTO customers (name, created_by) VALUES ('o', 99)");
  // created_by 99 names no user.
  ASSERT_FALSE(orphan);
  // SQLite's foreign key message does not name the column.
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
  // User 1 is still referenced by customer 1 and the invoices with NO ACTION, so the delete is
  // refused.
  EXPECT_FALSE(db_.execute("DELETE FROM users WHERE id = 1"));

  // invoice_items.quantity is an INTEGER column: 1.5 cannot become an integer without loss and
  // stays real, while 2.0 converts to the integer 2.
  run(db_, "INSERT INTO invoice_items (invoice_id, position, description, quantity, unit_price, total) VALUES "
           "(1, 1, 'half', 1.5, 10, 15), (1, 2, 'whole', 2.0, 10, 20)");
  // Ordered by position so the result lines up with the expected array.
  auto q = rows(db_, "SELECT typeof(quantity) AS t, quantity FROM invoice_items ORDER BY position");
  // Both the storage class and the value are checked, so 2.0 stored as real would fail.
  EXPECT_EQ(q, Json::parse(R"([{"t":"real","quantity":1.5},{"t":"integer","quantity":2}])"));
  // The same quote as the refused one, now with customer_id 1, is accepted.
  run(db_, "INSERT INTO quotes (id, quote_number, user_id, customer_id, customer_name, quote_date, created_at, updated_at) "
           "VALUES (1, 'A-1', 1, 1, 'x', '2025-01-01', 't', 't')");
  // quote_items.quantity is REAL, so the integer 2 is stored as real.
  run(db_, "INSERT INTO quote_items (quote_id, position, description, quantity) VALUES (1, 1, 'q', 2)");
  // Unlike invoice_items above, where a whole number stays integer.
  EXPECT_EQ(rows(db_, "SELECT typeof(quantity) AS t FROM quote_items")[0]["t"], "real");

  // Deleting an invoice takes its items with it.
  run(db_, "DELETE FROM invoices WHERE id = 1");
  // CASCADE on invoice_items.invoice_id removed both items of invoice 1; the second invoice has
  // none.
  EXPECT_EQ(rows(db_, "SELECT count(*) AS n FROM invoice_items")[0]["n"], 0);
}

// A number is unique among invoices unless both holders are locked: two invoices sent from two
// devices while offline each keep the number of their PDF. Refused as the unique column was.
TEST_F(FreshSchema, AnInvoiceNumberIsSharedOnlyByLockedInvoices) {
  // The user every test invoice points to.
  run(db_, "INSERT INTO users (id, name, uuid) VALUES (1, 'u', 'u-1')");
  // Inserts invoice id with uuid "i-<id>"; a null locked_at is bound as SQL NULL, while "" is
  // bound as an empty string.
  auto insert = [&](int id, const char* number, const char* locked_at) {
    return db_.execute("INSERT INTO invoices (id, uuid, invoice_number, user_id, customer_name, invoice_date, "
                       "total_amount, locked_at) VALUES (?, ?, ?, 1, 'x', '2025-01-01', 1, ?)",
                       Json::array({id, "i-" + std::to_string(id), number, locked_at ? Json(locked_at) : Json()}));
  };
  // Every refusal, on insert or update, must carry exactly this text.
  const std::string refusal = "UNIQUE constraint failed: invoices.invoice_number";
  // Seeds N-1 held by a locked invoice and N-2 by an unlocked one.
  ASSERT_TRUE(insert(1, "N-1", "2025-01-01T10:00:00.000Z"));
  // No lock, so N-2 may not be shared.
  ASSERT_TRUE(insert(2, "N-2", nullptr));
  // One attempt to reuse N-1 or N-2, and whether it must be accepted.
  struct Case {
    const char* what;
    const char* number;
    const char* locked_at;
    bool accepted;
  } cases[] = {
      {"locked beside locked", "N-1", "2025-01-02T10:00:00.000Z", true},
      {"unlocked beside locked", "N-1", nullptr, false},
      {"unlocked beside unlocked", "N-2", nullptr, false},
      {"locked beside unlocked", "N-2", "2025-01-02T10:00:00.000Z", false},
      {"empty lock beside locked", "N-1", "", false},
  };
  // Pre-incremented, so the cases get ids 11 to 15; the accepted first case is id 11, used below.
  int id = 10;
  for (const auto& c : cases) {
    // Each refused insert leaves no row, so later cases see only invoices 1, 2 and 11.
    auto r = insert(++id, c.number, c.locked_at);
    // The case's label names the failing attempt.
    EXPECT_EQ(bool(r), c.accepted) << c.what;
    // Only refused calls have an error to check.
    if (!r) {
      EXPECT_EQ(r.error(), refusal) << c.what;
    }
  }
  // Renumbering or unlocking into a shared number is refused as well; a row replaced by itself is not.
  auto renumbered = db_.execute("UPDATE invoices SET invoice_number = 'N-1' WHERE id = 2");
  // Invoice 2 is unlocked, so it may not take N-1 from the locked invoices 1 and 11.
  ASSERT_FALSE(renumbered);
  EXPECT_EQ(renumbered.error(), refusal);
  // Unlocking id 11 would leave an unlocked holder of N-1, so it is refused like an insert.
  auto unlocked = db_.execute("UPDATE invoices SET locked_at = NULL WHERE id = 11");
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error(), refusal);
  // Conflicts only with row 2 itself on the id, which REPLACE removes first; the number N-2 stays
  // unshared.
  EXPECT_TRUE(db_.execute("INSERT OR REPLACE INTO invoices (id, uuid, invoice_number, user_id, customer_name, "
                          "invoice_date, total_amount) VALUES (2, 'i-2', 'N-2', 1, 'x', '2025-01-01', 2)"));
  // N-1 is held by invoices 1 and 11, both locked; no refused statement added a holder.
  EXPECT_EQ(rows(db_, "SELECT count(*) AS n FROM invoices WHERE invoice_number = 'N-1'")[0]["n"], 2);
}

// Checks the bookkeeping table against the migration list and that running the list again changes
// nothing.
TEST_F(FreshSchema, RecordsEveryVersionOnceWithItsChecksum) {
  auto recs = rows(db_, "SELECT version, description, success, checksum, installed_on, execution_time FROM _velmora_migrations ORDER BY version");
  // One record per version; stops here so the indexing below stays in range.
  ASSERT_EQ(recs.size(), 34u);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    // Records ordered by version are matched to all() by position, so all() must list versions in
    // ascending order.
    const auto& m = migrations::all()[i];
    EXPECT_EQ(recs[i]["version"], m.version);
    EXPECT_EQ(recs[i]["description"], std::string(m.description));
    EXPECT_EQ(recs[i]["success"], 1);
    // The stored checksum must equal one computed now from the migration's SQL.
    EXPECT_EQ(recs[i]["checksum"], migrations::checksum(m.sql));
    EXPECT_TRUE(recs[i]["installed_on"].is_string());
    EXPECT_TRUE(recs[i]["execution_time"].is_number_integer());
  }
  // A second start applies nothing and changes nothing.
  auto again = migrations::apply(db_, migrations::all());
  ASSERT_TRUE(again) << again.error();
  // Still 34: no record was added or duplicated.
  EXPECT_EQ(rows(db_, "SELECT count(*) AS n FROM _velmora_migrations")[0]["n"], 34);
  // Foreign key enforcement is still on after apply returns.
  EXPECT_EQ(rows(db_, "PRAGMA foreign_keys")[0]["foreign_keys"], 1);
}

}  // namespace
}  // namespace velmora::testing
