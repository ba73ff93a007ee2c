// Snapshot export and import between dev hosts.
// Threads: each dev host's sync commands on its worker pool beside its main loop and libnats' threads.
#include "support.h"
#include "base/encoding.h"
#include "sync/snapshot.h"

namespace velmora::synctest {
namespace {

using sync::protocol::EntityType;

const std::vector<std::string> kTables = {"users",    "customers",   "appointments", "invoices",    "invoice_items",
                                          "quotes",   "quote_items", "products",     "company_info"};

// A data set with every table and the awkward values: NULLs, a REAL 100.0, a fractional quantity
// in an INTEGER column, an appointment linked to an invoice and an item linked to the appointment.
void fill(Device& d, const std::string& tag) {
  std::int64_t user = d.create_user("Owner " + tag);
  d.create("company_info", Json{{"user_id", user}, {"company_name", "Velmora " + tag}, {"tax_percentage", 19.0},
                                {"iban", "DE89370400440532013000"}, {"logo", nullptr}});
  std::int64_t c1 = d.create_customer("Alpha " + tag, user);
  std::int64_t c2 = d.create("customers", Json{{"name", "Beta " + tag}, {"email", nullptr}, {"created_by", user}});
  d.create("products", Json{{"user_id", user}, {"name", "Consulting " + tag}, {"unit_price", 100.0}, {"description", nullptr}});
  std::int64_t inv = d.create_invoice(tag + "-INV-1", user, c1, {{"Design", 1.5, 80}, {"Hosting", 2, 12.25}});
  d.create_invoice(tag + "-INV-2", user, std::nullopt, {{"Support", 1, 99.99}});
  d.lock_invoice(inv, "JVBERi0xLjQK");
  std::int64_t appt = d.create("appointments", Json{{"customer_id", c2}, {"user_id", user}, {"title", "Workshop"},
                                                    {"start_time", "2025-03-14T09:00:00.000Z"},
                                                    {"end_time", "2025-03-14T11:00:00.000Z"}, {"price", 250.0},
                                                    {"invoice_id", inv}});
  std::string inv_uuid = d.row("invoices", inv)["uuid"];
  d.create("invoice_items", Json{{"invoice_id", inv}, {"appointment_id", appt}, {"position", 3},
                                 {"description", "Workshop"}, {"quantity", 1}, {"unit_price", 250}, {"total", 250}},
           std::nullopt, Json{{"_invoice_uuid", inv_uuid}});
  d.create_quote(tag + "-A-1", user, c2, {{"Plan", 2, 50}, {"Extra", 0.5, 10}});
}

Json table_rows(Device& d, const std::string& table) { return d.host().select("SELECT * FROM " + table + " ORDER BY id"); }

std::string snapshot_text(const sync::protocol::SnapshotData& data) {
  auto json = sync::snapshot::serialize_snapshot(data);
  auto gz = sync::snapshot::compress_snapshot(*json);
  return base64_encode(*gz);
}

std::string gzip_base64(const std::string& text) {
  auto gz = sync::snapshot::compress_snapshot(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return base64_encode(*gz);
}

TEST(Snapshot, MovesAWholeDataSetToAnEmptyDeviceWithNothingLost) {
  Device a("a"), c("c");
  fill(a, "A");
  Json snapshot = a.host().ok("sync_export_snapshot");
  ASSERT_TRUE(snapshot.is_string());
  EXPECT_TRUE(base64_decode(snapshot.get<std::string>()));

  Json counts = c.host().ok("sync_import_snapshot", Json{{"snapshot", snapshot}});
  std::int64_t total = 0;
  Json expected = Json::object();
  expected["total_entities"] = 0;
  for (const auto& t : kTables) {
    expected[t] = table_rows(a, t).size();
    total += expected[t].get<std::int64_t>();
  }
  expected["total_entities"] = total;
  EXPECT_EQ(counts, expected);
  // On an empty device every row comes as it is there, its references to the same rows.
  EXPECT_EQ(data_set(c.host().db_file()), data_set(a.host().db_file()));
  EXPECT_EQ(c.host().select("SELECT quantity, typeof(quantity) AS t FROM invoice_items WHERE description = 'Design'"),
            Json::parse(R"([{"quantity":1.5,"t":"real"}])"));
  EXPECT_EQ(c.host().select("SELECT typeof(unit_price) AS t FROM products"), Json::parse(R"([{"t":"real"}])"));
  // Imported rows are not published again; each entity keeps the stamp of its change on the
  // exporting device (there still in its outbox), so an older change of it is not applied later.
  EXPECT_EQ(c.pending(), 0);
  Json stamped = c.host().select("SELECT entity_type, entity_uuid, hlc_wall_time FROM sync_metadata ORDER BY entity_uuid");
  Json queued = a.host().select(
      "SELECT entity_type, entity_uuid, MAX(hlc_wall_time) AS hlc_wall_time FROM sync_outbox WHERE operation <> 'lock' AND entity_type NOT LIKE "
      "'%_items' GROUP BY entity_type, entity_uuid ORDER BY entity_uuid");
  EXPECT_EQ(stamped, queued);

  // Importing the same snapshot again changes nothing.
  const Json rows_before = [&] {
    Json all = Json::object();
    for (const auto& t : kTables) all[t] = table_rows(c, t);
    return all;
  }();
  EXPECT_EQ(c.host().ok("sync_import_snapshot", Json{{"snapshot", snapshot}}), expected);
  for (const auto& t : kTables) EXPECT_EQ(table_rows(c, t), rows_before[t]) << t;

  // An empty data set exports as nine empty lists and imports as nothing.
  Device empty("empty");
  Json none = c.host().ok("sync_import_snapshot", Json{{"snapshot", empty.host().ok("sync_export_snapshot")}});
  for (auto it = none.begin(); it != none.end(); ++it) EXPECT_EQ(it.value(), 0) << it.key();
  for (const auto& t : kTables) EXPECT_EQ(table_rows(c, t), rows_before[t]) << t;
}

TEST(Snapshot, ImportMatchesRowsByUuidAndLeavesUnrelatedRowsAlone) {
  Device a("a"), b("b");
  fill(a, "A");
  fill(b, "B");  // the same local ids, other rows
  auto own = data_set(b.host().db_file());

  ASSERT_TRUE(b.host().call("sync_import_snapshot", Json{{"snapshot", a.host().ok("sync_export_snapshot")}}));
  auto merged = data_set(b.host().db_file());
  auto from_a = data_set(a.host().db_file());
  for (const auto& t : kTables) {
    EXPECT_EQ(merged[t].size(), own[t].size() + from_a[t].size()) << t;
    for (const auto& [uuid, row] : own[t]) EXPECT_EQ(merged[t][uuid], row) << t << " lost or changed " << uuid;
    // References point to the rows written for their parents, not to b's rows of the same id.
    for (const auto& [uuid, row] : from_a[t]) EXPECT_EQ(merged[t][uuid], row) << t << " " << uuid;
  }

  // Changed rows come in again in place: same local ids, their items and references kept.
  std::string cust_uuid = a.row("customers", 1)["uuid"], inv_uuid = a.row("invoices", 2)["uuid"];
  auto local_id = [&](const std::string& table, const std::string& uuid) {
    return b.host().select("SELECT id FROM " + table + " WHERE uuid = ?", Json::array({uuid}))[0]["id"];
  };
  Json cust_id = local_id("customers", cust_uuid), inv_id = local_id("invoices", inv_uuid);
  a.update("customers", 1, Json{{"name", "Alpha renamed"}});
  a.update("invoices", 2, Json{{"status", "paid"}, {"paid_at", "2025-04-01"}});
  ASSERT_TRUE(b.host().call("sync_import_snapshot", Json{{"snapshot", a.host().ok("sync_export_snapshot")}}));
  EXPECT_EQ(local_id("customers", cust_uuid), cust_id);
  EXPECT_EQ(local_id("invoices", inv_uuid), inv_id);
  auto again = data_set(b.host().db_file());
  from_a = data_set(a.host().db_file());
  for (const auto& t : kTables) {
    EXPECT_EQ(again[t].size(), merged[t].size()) << t;
    for (const auto& [uuid, row] : from_a[t]) EXPECT_EQ(again[t][uuid], row) << t << " " << uuid;
  }
}

TEST(Snapshot, RefusesWhatIsNotASnapshotOfThisVersion) {
  Device b("b");
  b.create_user("Owner");
  auto base = [] { return sync::snapshot::create_empty_snapshot("00000000000000aa", {1, 0, "00000000000000aa"}); };
  auto with = [&](auto edit) {
    auto s = base();
    edit(s);
    return snapshot_text(s);
  };
  auto valid_user = R"({"id":50,"name":"Imported","uuid":"u-50","is_deleted":0})";

  struct Case {
    std::string name, text, error_start;
  } cases[] = {
      {"not Base64", "###", "Failed to decode snapshot: "},
      {"Base64 without padding", "YWJjZA", "Failed to decode snapshot: "},
      {"not gzip", base64_encode(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}), "Decompression failed: "},
      {"not a snapshot", gzip_base64("{\"version\":1}"), "Failed to deserialize snapshot: "},
      {"a table missing", gzip_base64(R"({"version":1,"exported_at":"x","device_id":"d","hlc_cursor":{"wall_time":1,"logical":0,"node_id":"d"},"data":{"users":[]}})"),
       "Failed to deserialize snapshot: "},
      {"newer version", with([](auto& s) { s.version = 2; }), "Snapshot version 2 is newer than supported version 1"},
      {"unknown column", with([&](auto& s) { s.data.users = {valid_user, R"({"id":51,"name":"X","uuid":"u-51","nope":1})"}; }),
       "Invalid column name: nope"},
      {"bad column name", with([](auto& s) { s.data.customers = {R"({"name":"X","a-b":1})"}; }), "Invalid column name: a-b"},
      {"row not an object", with([](auto& s) { s.data.products = {"[1,2]"}; }), "Failed to parse row JSON: "},
      {"row not JSON", with([](auto& s) { s.data.products = {"{"}; }), "Failed to parse row JSON: "},
  };
  auto before = data_set(b.host().db_file());
  for (const auto& c : cases) {
    std::string error = b.host().err("sync_import_snapshot", Json{{"snapshot", c.text}});
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.name << ": " << error;
  }
  // The unknown column came second: nothing of the import is written, not even the row before it.
  EXPECT_EQ(data_set(b.host().db_file()), before);

  // A table the snapshot format does not know is not written anywhere; an empty row counts.
  auto extra = base();
  extra.data.company_info = {"{}"};
  auto json = sync::snapshot::serialize_snapshot(extra);
  std::string text(json->begin(), json->end());
  text.insert(text.find("\"data\":{") + 8, R"("sqlite_master":["{\"name\":\"x\"}"],)");
  Json counts = b.host().ok("sync_import_snapshot", Json{{"snapshot", gzip_base64(text)}});
  EXPECT_EQ(counts["total_entities"], 1);
  EXPECT_EQ(counts["company_info"], 1);
  EXPECT_EQ(data_set(b.host().db_file()), before);
}

}  // namespace
}  // namespace velmora::synctest
