// Sync runs between dev hosts through a real nats-server: pushing the outbox, applying it on
// another device, clock stamps, and a server that goes away in the middle of a run.
// Threads: each dev host's sync commands on its worker pool beside its main loop and libnats' threads.
#include <future>

#include "support.h"

namespace velmora::synctest {
namespace {

class SyncRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testkit::NatsServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // The primary's first data, handed to the second device as a snapshot, as a new device gets it.
    user = a.create_user("Owner");
    customer = a.create_customer("Base", user);
    ASSERT_EQ(b.host().ok("sync_import_snapshot", Json{{"snapshot", a.host().ok("sync_export_snapshot")}})["users"], 1);
    pair(a, b);
    EXPECT_EQ(a.sync()["sent"], 2);
    // b has both already, at the stamps they go out with: nothing to apply.
    EXPECT_EQ(drain(b), 0);
  }

  void pair(Device& primary, Device& other) {
    Json code = primary.host().ok("sync_setup_primary",
                                  Json{{"serverUrl", server->url()}, {"auth", {{"type", "token"}, {"token", "unused"}}}});
    other.host().ok("sync_join_with_code", Json{{"pairingCode", code["pairing_code"]}});
    primary.host().ok("sync_connect");
    other.host().ok("sync_connect");
  }

  // Runs until nothing more arrives; answers the total received.
  std::int64_t drain(Device& d) {
    std::int64_t total = 0;
    for (int i = 0; i < 20; ++i) {
      Json r = d.sync();
      EXPECT_EQ(r["errors"], Json::array()) << d.name();
      total += r["received"].get<std::int64_t>();
      if (r["received"] == 0 && r["sent"] == 0) break;
    }
    return total;
  }

  std::string name_on(Device& d, const std::string& uuid) {
    Json rows = d.host().select("SELECT name FROM customers WHERE uuid = ?", Json::array({uuid}));
    return rows.empty() ? "<none>" : rows[0]["name"].get<std::string>();
  }

  std::unique_ptr<testkit::NatsServer> server;
  Device a{"a"}, b{"b"};
  std::int64_t user = 0, customer = 0;
};

TEST_F(SyncRunTest, PushesTheOutboxInBatchesAndAnotherDeviceAppliesEveryKindOfChange) {
  // Customers created, changed and deleted.
  std::vector<std::int64_t> customers;
  for (int i = 0; i < 30; ++i) customers.push_back(a.create_customer("Customer " + std::to_string(i), user));
  for (int i = 0; i < 10; ++i) a.update("customers", customers[i], Json{{"name", "Renamed " + std::to_string(i)}});
  for (int i = 25; i < 30; ++i) a.remove("customers", customers[i]);
  // Invoices with items: locked, updated, deleted. Quotes with items.
  std::vector<std::int64_t> invoices;
  for (int i = 0; i < 12; ++i)
    invoices.push_back(a.create_invoice("INV-" + std::to_string(i), user, customers[i % 5],
                                        {{"Design", 1.5, 80}, {"Hosting", 1, 12.25}}));
  a.lock_invoice(invoices[0], "JVBERi0xLjQK");
  a.lock_invoice(invoices[1], "JVBERi0xLjUK");
  a.update("invoices", invoices[2], Json{{"status", "sent"}, {"notes", "Thanks"}});
  a.delete_document("invoices", invoices[3]);
  std::vector<std::int64_t> quotes;
  for (int i = 0; i < 5; ++i) quotes.push_back(a.create_quote("A-" + std::to_string(i), user, customer, {{"Plan", 2, 50}}));
  a.delete_document("quotes", quotes[4]);
  a.create("products", Json{{"user_id", user}, {"name", "Consulting"}, {"unit_price", 95.0}, {"unit", "hour"}});
  // Pad to exactly 150 rows with renames of one customer in quick succession.
  for (int i = 0; a.pending() < 150; ++i) a.update("customers", customers[20], Json{{"name", "Burst " + std::to_string(i)}});
  ASSERT_EQ(a.pending(), 150);
  EXPECT_EQ(a.host().ok("sync_status")["pending"], 150);

  // The first upserts of the invoice updated later and of the deleted invoice and quote are
  // overtaken on this device already: they go all the same (before their items), without items.
  Json first = a.sync();
  EXPECT_EQ(first["sent"], 100);
  EXPECT_EQ(first["received"], 0);  // its own messages come back and are skipped
  EXPECT_EQ(first["errors"], Json::array());
  EXPECT_EQ(a.pending(), 50);
  Json second = a.sync();
  EXPECT_EQ(second["sent"], 50);
  EXPECT_EQ(second["received"], 0);
  EXPECT_EQ(a.pending(), 0);

  // b's own new customers take the local ids that a's rows have on a: references must follow
  // the rows, not the numbers.
  for (int i = 0; i < 3; ++i) b.create_customer("Own on b " + std::to_string(i), user);
  Json pulled = b.sync();
  EXPECT_EQ(pulled["sent"], 3);
  EXPECT_EQ(pulled["errors"], Json::array());
  // The 32 item changes come with their documents and count as nothing of their own.
  const std::int64_t later = drain(b);
  EXPECT_EQ(pulled["received"].get<std::int64_t>() + later, 150 - 32);
  EXPECT_EQ(b.status(), "connected");
  EXPECT_EQ(drain(a), 3);

  expect_same_data(a.host().db_file(), b.host().db_file());
  EXPECT_EQ(b.host().select("SELECT pdf_data FROM invoices WHERE locked_at IS NOT NULL ORDER BY pdf_data"),
            Json::parse(R"([{"pdf_data":"JVBERi0xLjQK"},{"pdf_data":"JVBERi0xLjUK"}])"));
  std::string burst_uuid = a.row("customers", customers[20])["uuid"];
  EXPECT_EQ(name_on(b, burst_uuid), name_on(a, burst_uuid));

  // And back: b's changes reach a; a skips nothing of b's and b nothing of a's.
  b.update("customers", b.host().select("SELECT id FROM customers WHERE uuid = ?", Json::array({burst_uuid}))[0]["id"],
           Json{{"name", "Edited on b"}});
  EXPECT_EQ(b.sync()["sent"], 1);
  EXPECT_EQ(drain(a), 1);
  EXPECT_EQ(name_on(a, burst_uuid), "Edited on b");
}

TEST_F(SyncRunTest, TwoRunsAtOnceSendEveryRowOnce) {
  for (int i = 0; i < 150; ++i) a.create_customer("C" + std::to_string(i), user);
  auto first = std::async(std::launch::async, [&] { return a.host().call("sync_now"); });
  auto second = std::async(std::launch::async, [&] { return a.host().call("sync_now"); });
  auto r1 = first.get(), r2 = second.get();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ((*r1)["sent"].get<int>() + (*r2)["sent"].get<int>(), 150) << r1->dump() << r2->dump();
  EXPECT_EQ(a.pending(), 0);
  EXPECT_EQ(drain(b), 150);
  expect_same_data(a.host().db_file(), b.host().db_file(), {"users", "customers"});
}

TEST_F(SyncRunTest, RowsThatCannotBeSentStayAndAreReportedOnEveryPass) {
  std::int64_t id = a.create_customer("Good", user);
  std::string uuid = a.row("customers", id)["uuid"];
  a.queue("customer", uuid, "upsert", a.row("customers", id).dump());
  a.queue("customers", uuid, "Upsert", a.row("customers", id).dump());
  const Json expected = Json::array({"Unknown entity type: customer", "Unknown operation: Upsert"});
  Json first = a.sync();
  EXPECT_EQ(first["sent"], 1);
  EXPECT_EQ(first["errors"], expected);
  EXPECT_EQ(a.status(), "connected");
  Json second = a.sync();
  EXPECT_EQ(second["sent"], 0);
  EXPECT_EQ(second["errors"], expected);
  EXPECT_EQ(a.pending(), 2);
  EXPECT_EQ(a.host().ok("sync_status")["pending"], 2);
  EXPECT_EQ(drain(b), 1);
  EXPECT_EQ(name_on(b, uuid), "Good");
}

TEST_F(SyncRunTest, NewerChangesWinWhateverOrderTheDevicesSyncIn) {
  const std::int64_t now = now_ms();
  std::int64_t x = a.create_customer("X", user, now - 120000), y = a.create_customer("Y", user, now - 120000);
  a.sync();
  drain(b);
  std::string xu = a.row("customers", x)["uuid"], yu = a.row("customers", y)["uuid"];
  auto id_on_b = [&](const std::string& uuid) {
    return b.host().select("SELECT id FROM customers WHERE uuid = ?", Json::array({uuid}))[0]["id"].get<std::int64_t>();
  };

  // a edited them while offline a minute ago, b just now. X: the stale device syncs first.
  a.update("customers", x, Json{{"name", "X old on a"}}, now - 60000);
  b.update("customers", id_on_b(xu), Json{{"name", "X new on b"}}, now);
  a.sync();
  b.sync();
  a.sync();
  // Y: the fresh device syncs first.
  a.update("customers", y, Json{{"name", "Y old on a"}}, now - 60000);
  b.update("customers", id_on_b(yu), Json{{"name", "Y new on b"}}, now);
  b.sync();
  a.sync();
  b.sync();
  for (const auto& uuid : {xu, yu}) {
    EXPECT_EQ(name_on(a, uuid), name_on(b, uuid)) << uuid;
    EXPECT_NE(name_on(a, uuid).find("new on b"), std::string::npos) << uuid;
  }

  // Two changes of one entity within one millisecond keep their order.
  a.update("customers", x, Json{{"name", "first"}}, now + 1000);
  a.update("customers", x, Json{{"name", "second"}}, now + 1000);
  a.sync();
  b.sync();
  EXPECT_EQ(name_on(b, xu), "second");
  // ... also when the second goes out in a later run.
  a.update("customers", x, Json{{"name", "third"}}, now + 2000);
  a.sync();
  a.update("customers", x, Json{{"name", "fourth"}}, now + 2000);
  a.sync();
  b.sync();
  EXPECT_EQ(name_on(b, xu), "fourth");

  // An older change that arrives after a newer one is ignored.
  b.update("customers", id_on_b(yu), Json{{"name", "Y newest on b"}}, now + 5000);
  a.update("customers", y, Json{{"name", "Y older on a"}}, now + 4000);
  b.sync();
  a.sync();
  Json late = b.sync();
  EXPECT_EQ(late["received"], 0);
  EXPECT_EQ(name_on(b, yu), "Y newest on b");
  EXPECT_EQ(name_on(a, yu), "Y newest on b");
}

TEST_F(SyncRunTest, AChangeStampedFarAheadWaitsAndKeepsNothingElseOut) {
  std::string uuid = a.row("customers", customer)["uuid"];
  auto id_on_b = b.host().select("SELECT id FROM customers WHERE uuid = ?", Json::array({uuid}))[0]["id"].get<std::int64_t>();
  // A device whose clock ran a year ahead for one edit.
  b.update("customers", id_on_b, Json{{"name", "From the future"}}, now_ms() + 365LL * 24 * 3600 * 1000);
  EXPECT_EQ(b.sync()["sent"], 1);
  Json held = a.sync();
  EXPECT_EQ(held["received"], 0);
  ASSERT_EQ(held["errors"].size(), 1u) << held.dump();
  EXPECT_TRUE(held["errors"][0].get<std::string>().starts_with("Change held back: ")) << held.dump();
  EXPECT_EQ(a.host().ok("sync_status")["waiting"], 1);
  // Reported once; a genuine later edit from the same device still arrives, and stands for the
  // held one, which b no longer holds: once a's clock reached it, it would overwrite "Genuine".
  b.update("customers", id_on_b, Json{{"name", "Genuine"}});
  EXPECT_EQ(b.sync()["sent"], 1);
  Json later = a.sync();
  EXPECT_EQ(later["received"], 1);
  EXPECT_EQ(later["errors"], Json::array());
  EXPECT_EQ(name_on(a, uuid), "Genuine");
  EXPECT_EQ(a.host().ok("sync_status")["waiting"], 0);
}

TEST_F(SyncRunTest, AServerThatLostItsStreamIsNoticedAndMissedHistoryIsReported) {
  for (int i = 0; i < 3; ++i) a.create_customer("Never pulled " + std::to_string(i), user);
  EXPECT_EQ(a.sync()["sent"], 3);
  // The server comes back on its port with an empty store; the clients reconnect by themselves.
  const int port = server->port();
  server->stop();
  auto fresh = testkit::NatsServer::start({.port = port});
  ASSERT_TRUE(fresh) << fresh.error();
  server = std::move(*fresh);
  std::int64_t added = a.create_customer("After the restart", user);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Json pass;
  do {
    pass = a.sync();
  } while (pass["sent"] == 0 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(pass["sent"], 1) << pass.dump();

  // b missed the three changes it never pulled; it says so, and gets what is still there.
  Json later;
  do {
    later = b.sync();
  } while (later["received"] == 0 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(later["received"], 1) << later.dump();
  EXPECT_EQ(name_on(b, a.row("customers", added)["uuid"]), "After the restart");
  Json status = b.host().ok("sync_status");
  EXPECT_EQ(status["status"], "error");
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("History was missed: ")) << status.dump();
  EXPECT_NE(status["error"].get<std::string>().find("snapshot"), std::string::npos);
  EXPECT_EQ(b.sync()["received"], 0);
  EXPECT_EQ(b.status(), "error");  // until the snapshot is in

  b.host().ok("sync_import_snapshot", Json{{"snapshot", a.host().ok("sync_export_snapshot")}});
  b.sync();
  EXPECT_EQ(b.status(), "connected");
  expect_same_data(a.host().db_file(), b.host().db_file(), {"users", "customers"});
}

TEST_F(SyncRunTest, ChangesLargerThanTheServerTakesArriveInParts) {
  // Settings take a logo of up to 2 MB; a locked invoice carries its PDF.
  std::string logo = "data:image/png;base64,";
  for (std::size_t i = 0; logo.size() < 2 * 1024 * 1024; ++i) logo += static_cast<char>('A' + i % 26);
  std::string pdf;
  for (std::size_t i = 0; pdf.size() < 3 * 1024 * 1024; ++i) pdf += static_cast<char>('a' + i % 26);
  a.create("company_info", Json{{"user_id", user}, {"company_name", "Firm"}, {"logo", logo}});
  std::int64_t invoice = a.create_invoice("INV-BIG", user, customer, {{"Work", 1, 100}});
  a.lock_invoice(invoice, pdf);
  const std::int64_t after = a.create_customer("Queued after them", user);
  Json sent = a.sync();
  EXPECT_EQ(sent["errors"], Json::array());
  EXPECT_EQ(a.pending(), 0);

  EXPECT_EQ(drain(b), 4);  // company, invoice, lock and customer; the item comes with its invoice
  EXPECT_EQ(b.host().select("SELECT logo FROM company_info")[0]["logo"], logo);
  Json locked = b.host().select("SELECT locked_at, pdf_data FROM invoices WHERE invoice_number = 'INV-BIG'");
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_FALSE(locked[0]["locked_at"].is_null());
  EXPECT_EQ(locked[0]["pdf_data"], pdf);
  EXPECT_EQ(name_on(b, a.row("customers", after)["uuid"]), "Queued after them");
  EXPECT_EQ(b.host().ok("sync_status")["waiting"], 0);
}

TEST_F(SyncRunTest, AServerThatStopsMidRunLosesNothingFromTheOutbox) {
  // Large rows, so that the run is still publishing when the server goes. Written straight into
  // the device's file (in the form the data layer writes) because the bridge is slow for bulk.
  const std::string text(60 * 1024, 'P');
  {
    auto db = sqlite::Database::open(a.host().db_file());
    ASSERT_TRUE(db) << db.error();
    auto tx = sqlite::Transaction::begin(*db);
    ASSERT_TRUE(tx) << tx.error();
    for (int i = 0; i < 150; ++i) {
      const std::string uuid = new_uuid(), at = iso_at(now_ms());
      auto inserted = db->execute(
          "INSERT INTO products (user_id, name, description, unit_price, created_at, updated_at, uuid) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          Json::array({user, "P" + std::to_string(i), text, i, at, at, uuid}));
      ASSERT_TRUE(inserted) << inserted.error();
      auto stored = db->select("SELECT * FROM products WHERE id = ?", Json::array({inserted->last_insert_id}));
      ASSERT_TRUE(stored) << stored.error();
      auto queued = db->execute(
          "INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, payload, hlc_wall_time, "
          "hlc_logical, created_at) VALUES (?, ?, 'products', 'upsert', ?, ?, 0, ?)",
          Json::array({new_uuid(), uuid, (*stored)[0].dump(), now_ms(), at}));
      ASSERT_TRUE(queued) << queued.error();
    }
    ASSERT_TRUE(tx->commit());
  }
  ASSERT_EQ(a.pending(), 150);
  const auto store = server->dir() / "store";
  auto stored_bytes = [&] {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(store, ec); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file(ec)) n += it->file_size(ec);
    return n;
  };
  const auto before = stored_bytes();

  auto run = std::async(std::launch::async, [&] { return a.host().call("sync_now"); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stored_bytes() < before + 2 * text.size() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int port = server->port();
  server->stop();

  auto result = run.get();
  ASSERT_TRUE(result) << result.error();
  const auto sent = (*result)["sent"].get<std::int64_t>();
  EXPECT_LT(sent, 100);
  ASSERT_FALSE((*result)["errors"].empty());
  const std::string first_error = (*result)["errors"][0];
  EXPECT_TRUE(first_error.starts_with("Failed to publish message: ") || first_error.starts_with("Failed to confirm message: "))
      << first_error;
  EXPECT_EQ(first_error.find("message: Failed to"), std::string::npos) << first_error;
  EXPECT_EQ(a.status(), "error");
  EXPECT_EQ(a.pending(), 150 - sent);

  // The same server comes back on the same port and store: the rest goes out, nothing twice.
  auto again = testkit::NatsServer::start({.args = {"-p", std::to_string(port), "-sd", store.string()}});
  ASSERT_TRUE(again) << again.error();
  a.host().ok("sync_connect");
  b.host().ok("sync_connect");
  for (int i = 0; i < 5 && a.pending() > 0; ++i) a.sync();
  EXPECT_EQ(a.pending(), 0);
  EXPECT_EQ(a.status(), "connected");
  EXPECT_EQ(drain(b), 150);
  expect_same_data(a.host().db_file(), b.host().db_file(), {"users", "customers", "products"});
}

}  // namespace
}  // namespace velmora::synctest
