// Devices against a real nats-server when history goes missing or changes are held back: a
// server that lost its store recovered by a snapshot, purged messages, a clock ahead, a locked
// database, and a pass that comes while a write of the interface is still open.
// Threads: each dev host's sync commands on its worker pool beside its main loop and libnats' threads.
#include <nats/nats.h>

#include "support.h"

namespace velmora::synctest {
namespace {

// The stream's last sequence, read as an operator would.
std::uint64_t last_sequence(const std::string& url) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr{};
  std::uint64_t last = 0;
  if (natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK && natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
      js_GetStreamInfo(&si, js, "VELMORA_SYNC", nullptr, &jerr) == NATS_OK) {
    last = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return last;
}

// Removes every message before `keep_from`, as the stream's limits or an operator's purge would.
void purge_before(const std::string& url, std::uint64_t keep_from) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  jsOptions o;
  jsOptions_Init(&o);
  o.Stream.Purge.Sequence = keep_from;
  jsErrCode jerr{};
  EXPECT_EQ(js_PurgeStream(js, "VELMORA_SYNC", &o, &jerr), NATS_OK) << jerr;
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

// The stream made before any device, as an operator who keeps few messages makes it.
void make_stream(const std::string& url, std::int64_t max_messages) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {"velmora.>"};
  cfg.Name = "VELMORA_SYNC";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.MaxMsgs = max_messages;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr{};
  EXPECT_EQ(js_AddStream(&si, js, &cfg, nullptr, &jerr), NATS_OK) << jerr;
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testkit::NatsServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    user = a.create_user("Owner");
    customer = a.create_customer("Base", user);
  }

  // a as the primary, the others joined; each has a's data set first, as a new device gets it.
  Json pair(std::vector<Device*> others) {
    for (Device* d : others) import_into(*d, a);
    Json pairing = a.host().ok("sync_setup_primary",
                               Json{{"serverUrl", server->url()}, {"auth", {{"type", "token"}, {"token", "unused"}}}});
    a.host().ok("sync_connect");
    for (Device* d : others) join(*d, pairing);
    return pairing;
  }
  void join(Device& d, const Json& pairing) {
    d.host().ok("sync_join_with_code", Json{{"pairingCode", pairing["pairing_code"]}});
    d.host().ok("sync_connect");
  }

  // Passes on every device until a round moves nothing; false when that never came.
  bool settle(std::vector<Device*> devices) {
    for (int round = 0; round < 30; ++round) {
      bool moved = false;
      for (Device* d : devices) {
        Json r = d->sync();
        moved = moved || r["sent"] != 0 || r["received"] != 0 || r["skipped"] != 0 || d->pending() > 0;
      }
      if (!moved) return true;
    }
    return false;
  }

  std::string name_on(Device& d, const std::string& uuid) {
    Json rows = d.host().select("SELECT name FROM customers WHERE uuid = ?", Json::array({uuid}));
    return rows.empty() ? "<none>" : rows[0]["name"].get<std::string>();
  }
  std::int64_t id_on(Device& d, const std::string& table, const std::string& uuid) {
    Json rows = d.host().select("SELECT id FROM " + table + " WHERE uuid = ?", Json::array({uuid}));
    return rows.empty() ? 0 : rows[0]["id"].get<std::int64_t>();
  }
  void import_into(Device& to, Device& from) {
    Json counts = to.host().ok("sync_import_snapshot", Json{{"snapshot", from.host().ok("sync_export_snapshot")}});
    EXPECT_TRUE(counts.is_object()) << to.name();
  }
  std::string missed_text(Device& d) {
    Json status = d.host().ok("sync_status");
    return status["error"].is_string() ? status["error"].get<std::string>() : "<none: " + status.dump() + ">";
  }

  std::unique_ptr<testkit::NatsServer> server;
  Device a{"a"}, b{"b"}, c{"c"};
  std::int64_t user = 0, customer = 0;
};

TEST_F(RecoveryTest, AServerThatLostItsStoreIsRecoveredByOneSnapshotWithNoNewestEditLost) {
  const std::int64_t doomed = a.create_customer("Deleted on b", user);
  pair({&b, &c});
  ASSERT_TRUE(settle({&a, &b, &c}));
  const std::string base_uuid = a.row("customers", customer)["uuid"], doomed_uuid = a.row("customers", doomed)["uuid"];
  const std::int64_t user_on_c = id_on(c, "users", a.row("users", user)["uuid"]);

  // The lost period, one change after the other: every device sends, then the server loses its
  // store before the others have what was sent.
  a.update("customers", customer, Json{{"name", "Edited on a"}});
  a.create_invoice("INV-2025-0002", user, customer, {{"Design", 1, 80}});
  c.create_invoice("INV-2025-0002", user_on_c, std::nullopt, {{"Hosting", 2, 10}});
  b.update("customers", id_on(b, "customers", base_uuid), Json{{"name", "Newest, on b"}});
  b.remove("customers", id_on(b, "customers", doomed_uuid));
  for (Device* d : {&a, &b, &c}) EXPECT_GT(d->sync()["sent"], 0) << d->name();
  const int port = server->port();
  server->stop();
  auto fresh = testkit::NatsServer::start({.port = port});
  ASSERT_TRUE(fresh) << fresh.error();
  server = std::move(*fresh);

  // Once the clients are back on the server by themselves, every device tells that history was missed.
  for (Device* d : {&a, &b, &c}) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!missed_text(*d).starts_with("History was missed: ") && std::chrono::steady_clock::now() < until) d->sync();
    EXPECT_TRUE(missed_text(*d).starts_with("History was missed: ")) << d->name() << " " << missed_text(*d);
  }

  // The documented recovery: export on one device, import on the others.
  import_into(b, a);
  import_into(c, a);
  ASSERT_TRUE(settle({&a, &b, &c}));
  expect_same_data(a.host().db_file(), b.host().db_file());
  expect_same_data(a.host().db_file(), c.host().db_file());
  EXPECT_EQ(name_on(a, base_uuid), "Newest, on b");
  EXPECT_EQ(name_on(a, doomed_uuid), "<none>");
  EXPECT_EQ(c.host().select("SELECT id FROM invoices WHERE invoice_number LIKE 'INV-2025-0002%'").size(), 2u);
  for (Device* d : {&b, &c}) {
    Json status = d->host().ok("sync_status");
    EXPECT_EQ(status["status"], "connected") << d->name() << " " << status.dump();
    EXPECT_EQ(status["error"], nullptr) << d->name();
  }
}

// A sent invoice through the documented recovery of a server that lost its store, when one device
// never took the lock in: with or without an edit of it there (sent before the import, or still
// queued at the import), and whichever device imports first.
enum class OfflineEdit { None, SentBeforeImport, QueuedAtImport };

class LockRecovery : public RecoveryTest, public ::testing::WithParamInterface<std::tuple<OfflineEdit, bool>> {
 protected:
  // The invoice as every device must hold it: the document a sent.
  void expect_sent_document(Device& d, const std::string& uuid, const std::string& locked_at) {
    Json rows = d.host().select(
        "SELECT customer_name, total_amount, locked_at, pdf_data, invoice_number FROM invoices WHERE uuid = ?",
        Json::array({uuid}));
    ASSERT_EQ(rows.size(), 1u) << d.name();
    EXPECT_EQ(rows[0], (Json{{"customer_name", "Customer of INV-2025-0001"}, {"total_amount", 119.0},
                             {"locked_at", locked_at}, {"pdf_data", "JVBERi0xLjcK"}, {"invoice_number", "INV-2025-0001"}}))
        << d.name();
    Json items = d.host().select(
        "SELECT description, quantity, unit_price FROM invoice_items WHERE invoice_id = (SELECT id FROM invoices "
        "WHERE uuid = ?) ORDER BY position",
        Json::array({uuid}));
    EXPECT_EQ(items, Json::parse(R"([{"description":"Design","quantity":1.0,"unit_price":119.0}])")) << d.name();
  }
};

TEST_P(LockRecovery, TheSentInvoiceIsFinalOnEveryDeviceAfterTheRecovery) {
  const auto [edit, c_imports_first] = GetParam();
  pair({&b, &c});
  const std::int64_t invoice = a.create_invoice("INV-2025-0001", user, customer, {{"Design", 1, 119}});
  ASSERT_TRUE(settle({&a, &b, &c}));
  const std::string uuid = a.row("invoices", invoice)["uuid"], customer_uuid = a.row("customers", customer)["uuid"];

  // a sends the invoice; b takes the lock in, c is away and does not.
  a.lock_invoice(invoice, "JVBERi0xLjcK");
  const std::string locked_at = a.row("invoices", invoice)["locked_at"];
  b.update("customers", id_on(b, "customers", customer_uuid), Json{{"name", "Older, on b"}});
  EXPECT_EQ(a.sync()["sent"], 1);
  EXPECT_EQ(b.sync()["received"], 1);
  // c edits the invoice it still holds unlocked, and the customer, later than anyone.
  auto edit_on_c = [&] {
    const std::int64_t on_c = id_on(c, "invoices", uuid);
    c.replace_items(Device::invoices(), on_c, {{"Changed on c", 2, 10}});
    c.update("invoices", on_c, Json{{"customer_name", "Edited on c"}});
    c.update("customers", id_on(c, "customers", customer_uuid), Json{{"name", "Newest, on c"}});
  };
  if (edit == OfflineEdit::SentBeforeImport) edit_on_c();
  PublishedStamps published;
  published.read(server->url());

  const int port = server->port();
  server->stop();
  auto fresh = testkit::NatsServer::start({.port = port});
  ASSERT_TRUE(fresh) << fresh.error();
  server = std::move(*fresh);
  for (Device* d : {&a, &b, &c}) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!missed_text(*d).starts_with("History was missed: ") && std::chrono::steady_clock::now() < until) d->sync();
    EXPECT_TRUE(missed_text(*d).starts_with("History was missed: ")) << d->name() << " " << missed_text(*d);
  }
  if (edit == OfflineEdit::QueuedAtImport) edit_on_c();

  // b exports, a and c import.
  const Json snapshot = b.host().ok("sync_export_snapshot");
  for (Device* d : c_imports_first ? std::vector<Device*>{&c, &a} : std::vector<Device*>{&a, &c}) {
    EXPECT_TRUE(d->host().ok("sync_import_snapshot", Json{{"snapshot", snapshot}}).is_object()) << d->name();
    if (d == &c) expect_sent_document(c, uuid, locked_at);  // at once, before any pass
  }
  ASSERT_TRUE(settle({&a, &b, &c}));
  // b, whose data set stood in for the others', still says what it may have missed itself, until it
  // too imports one.
  EXPECT_TRUE(missed_text(b).starts_with("History was missed: ")) << missed_text(b);
  import_into(b, a);
  ASSERT_TRUE(settle({&a, &b, &c}));
  published.read(server->url());

  for (Device* d : {&a, &b, &c}) {
    expect_sent_document(*d, uuid, locked_at);
    expect_newest_kept(d->host(), published, "customers");
    Json status = d->host().ok("sync_status");
    EXPECT_EQ(status, (Json{{"status", "connected"}, {"pending", 0}, {"configured", true}, {"waiting", 0},
                            {"error", nullptr}, {"warning", nullptr}}))
        << d->name();
  }
  expect_same_data(a.host().db_file(), b.host().db_file());
  expect_same_data(a.host().db_file(), c.host().db_file());
  EXPECT_EQ(name_on(a, customer_uuid), edit == OfflineEdit::None ? "Older, on b" : "Newest, on c");
  // An edit still queued when the lock came in with the snapshot yields to it: it goes out as the
  // sent document.
  if (edit == OfflineEdit::QueuedAtImport) {
    for (const auto& change : published.changes_of("invoices", uuid))
      EXPECT_NE(change.row.value("customer_name", ""), "Edited on c") << change.row.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(EditsAndImportOrders, LockRecovery,
                         ::testing::Combine(::testing::Values(OfflineEdit::None, OfflineEdit::SentBeforeImport,
                                                              OfflineEdit::QueuedAtImport),
                                            ::testing::Bool()));

// A stream that keeps few messages lets the lock go before a device that was away took it in; the
// device's edit of the invoice goes out, it reports the missed history and imports a snapshot.
TEST_F(RecoveryTest, ALockTheTrimmedStreamTookAwayComesWithTheSnapshot) {
  make_stream(server->url(), 20);
  pair({&b, &c});
  const std::int64_t invoice = a.create_invoice("INV-2025-0001", user, customer, {{"Design", 1, 119}});
  ASSERT_TRUE(settle({&a, &b, &c}));
  const std::string uuid = a.row("invoices", invoice)["uuid"];
  PublishedStamps published;

  a.lock_invoice(invoice, "JVBERi0xLjcK");
  EXPECT_EQ(a.sync()["sent"], 1);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) a.create_customer("Later " + std::to_string(round * 10 + i), user);
    EXPECT_EQ(a.sync()["sent"], 10);
    published.read(server->url());
    b.sync();
  }
  EXPECT_EQ(b.status(), "connected") << missed_text(b);
  const std::int64_t on_c = id_on(c, "invoices", uuid);
  c.update("invoices", on_c, Json{{"customer_name", "Edited on c"}, {"total_amount", 1.19}});
  c.sync();
  EXPECT_TRUE(missed_text(c).starts_with("History was missed: ")) << missed_text(c);
  ASSERT_TRUE(c.host().select("SELECT locked_at FROM invoices WHERE uuid = ?", Json::array({uuid}))[0]["locked_at"].is_null());

  import_into(c, a);
  ASSERT_TRUE(settle({&a, &b, &c}));
  published.read(server->url());
  for (Device* d : {&a, &b, &c}) {
    Json rows = d->host().select("SELECT customer_name, total_amount, locked_at, pdf_data FROM invoices WHERE uuid = ?",
                                 Json::array({uuid}));
    EXPECT_EQ(rows, (Json::array({Json{{"customer_name", "Customer of INV-2025-0001"}, {"total_amount", 119.0},
                                       {"locked_at", a.row("invoices", invoice)["locked_at"]},
                                       {"pdf_data", "JVBERi0xLjcK"}}})))
        << d->name();
    expect_newest_kept(d->host(), published, "customers");
    EXPECT_EQ(d->status(), "connected") << d->name() << " " << missed_text(*d);
  }
  expect_same_data(a.host().db_file(), b.host().db_file());
  expect_same_data(a.host().db_file(), c.host().db_file());
}

TEST_F(RecoveryTest, AnImportThatFailsLeavesNothingWritten) {
  b.create_user("Own user on b");
  const auto before = data_set(b.host().db_file());
  // A customer that refers to a user neither data set holds (written past the foreign key, as
  // a damaged file may hold it) stops the import after the rows before it.
  {
    auto db = sqlite::Database::open(a.host().db_file());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(db->execute("INSERT INTO customers (name, created_by, uuid) VALUES ('Orphan', 999, ?)",
                            Json::array({new_uuid()})));
  }
  std::string error = b.host().err("sync_import_snapshot", Json{{"snapshot", a.host().ok("sync_export_snapshot")}});
  EXPECT_TRUE(error.starts_with("Failed to import row into customers: ")) << error;
  EXPECT_EQ(data_set(b.host().db_file()), before);
  EXPECT_EQ(b.host().select("SELECT count(*) AS n FROM sync_metadata")[0]["n"], 0);
}

TEST_F(RecoveryTest, PurgedHistoryIsToldToAConnectedDeviceAndToOneThatJoinsAfter) {
  Json pairing = pair({&b});
  ASSERT_TRUE(settle({&a, &b}));
  EXPECT_EQ(b.status(), "connected");

  for (int i = 0; i < 6; ++i) a.create_customer("Made " + std::to_string(i), user);
  EXPECT_EQ(a.sync()["sent"], 6);
  // The oldest three of them go before b has pulled them.
  purge_before(server->url(), last_sequence(server->url()) - 2);
  Json pass = b.sync();
  EXPECT_EQ(pass["received"], 3) << pass.dump();
  EXPECT_EQ(b.status(), "error");
  EXPECT_TRUE(missed_text(b).starts_with("History was missed: ")) << missed_text(b);
  EXPECT_NE(missed_text(b).find("Import a snapshot from another device"), std::string::npos);
  b.sync();
  EXPECT_EQ(b.status(), "error");  // it stays so
  b.host().restart();
  EXPECT_TRUE(missed_text(b).starts_with("History was missed: ")) << "after a restart: " << missed_text(b);
  join(b, pairing);

  // A device that joins now meets a stream that no longer begins at its first message.
  join(c, pairing);
  c.sync();
  EXPECT_EQ(c.status(), "error");
  EXPECT_TRUE(missed_text(c).starts_with("History was missed: ")) << missed_text(c);

  // A snapshot makes good what is gone, and the state clears with it.
  import_into(b, a);
  import_into(c, a);
  ASSERT_TRUE(settle({&a, &b, &c}));
  for (Device* d : {&b, &c}) {
    EXPECT_EQ(d->status(), "connected") << d->name() << " " << missed_text(*d);
    expect_same_data(a.host().db_file(), d->host().db_file());
  }
}

TEST_F(RecoveryTest, TheOnlyWriterOnAStreamThatKeepsFewMessagesMissesNothingAndTheDeviceThatDidIsTold) {
  make_stream(server->url(), 20);
  pair({&b});
  ASSERT_TRUE(settle({&a, &b}));
  EXPECT_EQ(b.status(), "connected");

  // b is away while a writes 150 customers, more than the stream keeps: what the stream lets go
  // is a's own, which a has, and b never saw.
  for (int i = 0; i < 150; ++i) a.create_customer("Customer " + std::to_string(i), user);
  for (int pass = 0; pass < 5 && a.pending() > 0; ++pass) {
    a.sync();
    EXPECT_EQ(a.status(), "connected") << missed_text(a);
  }
  EXPECT_EQ(a.pending(), 0);
  a.sync();
  EXPECT_EQ(a.status(), "connected") << missed_text(a);
  EXPECT_EQ(last_sequence(server->url()), 152u);

  b.sync();
  EXPECT_TRUE(missed_text(b).starts_with("History was missed: ")) << missed_text(b);
  import_into(b, a);
  ASSERT_TRUE(settle({&a, &b}));
  expect_same_data(a.host().db_file(), b.host().db_file());
  EXPECT_EQ(b.host().select("SELECT COUNT(*) AS n FROM customers")[0]["n"], 151);
  for (Device* d : {&a, &b}) {
    Json status = d->host().ok("sync_status");
    EXPECT_EQ(status, (Json{{"status", "connected"}, {"pending", 0}, {"configured", true}, {"waiting", 0},
                            {"error", nullptr}, {"warning", nullptr}}))
        << d->name();
  }
}

TEST_F(RecoveryTest, HeldBackChangesAndALockedDatabaseShowInTheStatus) {
  pair({&b});
  ASSERT_TRUE(settle({&a, &b}));

  // A change stamped three days ahead of b's clock waits on b, and b says so.
  a.create_customer("From the future", user, now_ms() + 3 * 24 * 3600 * 1000);
  EXPECT_EQ(a.sync()["sent"], 1);
  Json pass = b.sync();
  EXPECT_EQ(pass["received"], 0);
  EXPECT_EQ(pass["skipped"], 1) << pass.dump();
  Json status = b.host().ok("sync_status");
  EXPECT_EQ(status["waiting"], 1);
  ASSERT_TRUE(status["warning"].is_string()) << status.dump();
  EXPECT_NE(status["warning"].get<std::string>().find("are held back: they are stamped about 3 days ahead"),
            std::string::npos)
      << status.dump();

  // A database that another connection keeps write-locked through the pass is an error, and the
  // change comes once the lock is gone.
  a.create_customer("While b is locked", user);
  EXPECT_EQ(a.sync()["sent"], 1);
  {
    auto db = sqlite::Database::open(b.host().db_file());
    ASSERT_TRUE(db) << db.error();
    auto tx = sqlite::Transaction::begin(*db);
    ASSERT_TRUE(tx) << tx.error();
    b.sync();
    EXPECT_EQ(b.status(), "error");
    EXPECT_NE(missed_text(b).find("database is locked"), std::string::npos) << missed_text(b);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Json later;
  do later = b.sync();
  while (later["received"] == 0 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(later["received"], 1) << later.dump();
  EXPECT_EQ(b.status(), "connected");
}

TEST_F(RecoveryTest, APassWhileAWriteIsOpenCannotComeBetweenTheChangeAndItsOutboxRow) {
  pair({&b});
  ASSERT_TRUE(settle({&a, &b}));
  const std::string uuid = a.row("customers", customer)["uuid"];

  // An older edit of b arrives while a's interface writes a newer one: the write's statements
  // ran, its transaction is held for its outbox row.
  b.update("customers", id_on(b, "customers", uuid), Json{{"name", "Older, on b"}}, now_ms() - 60000);
  EXPECT_EQ(b.sync()["sent"], 1);
  const std::string db = "sqlite:invoice.db";
  auto statement = [](const std::string& query, Json values) { return Json{{"query", query}, {"values", std::move(values)}}; };
  Json held = a.host().ok(
      "bridge:sql.batch",
      Json{{"db", db},
           {"hold", true},
           {"statements", Json::array({statement("UPDATE customers SET name = ? WHERE id = ?", Json::array({"Fresh, on a", customer})),
                                       statement("SELECT * FROM customers WHERE id = ?", Json::array({customer}))})}});
  ASSERT_TRUE(held.is_object() && held["hold"].is_number_unsigned()) << held.dump();
  // A pass now finds the database locked by the open write and applies nothing of b's.
  Json during = a.sync();
  EXPECT_EQ(during["received"], 0) << during.dump();
  EXPECT_EQ(a.status(), "error");
  const std::int64_t at = now_ms();
  Json committed = a.host().ok(
      "bridge:sql.commit",
      Json{{"db", db},
           {"hold", held["hold"]},
           {"statements", Json::array({statement("INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, "
                                                 "payload, hlc_wall_time, hlc_logical, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                                 Json::array({new_uuid(), uuid, "customers", "upsert",
                                                              held["results"][1][0].dump(), at, 0, iso_at(at)}))})}});
  EXPECT_EQ(committed, Json::parse(R"({"committed":true,"error":null})"));

  // b's older edit comes again and loses; a's newer one goes out and wins on b.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (name_on(b, uuid) != "Fresh, on a" && std::chrono::steady_clock::now() < until) {
    a.sync();
    b.sync();
  }
  ASSERT_TRUE(settle({&a, &b}));
  EXPECT_EQ(name_on(a, uuid), "Fresh, on a");
  EXPECT_EQ(name_on(b, uuid), "Fresh, on a");
  expect_same_data(a.host().db_file(), b.host().db_file());

  // A commit for a write that is no longer held is refused and commits nothing.
  std::string refused =
      a.host().err("bridge:sql.commit", Json{{"db", db}, {"hold", held["hold"]}, {"statements", Json::array()}});
  EXPECT_TRUE(refused.starts_with("The write was given up")) << refused;
}

}  // namespace
}  // namespace velmora::synctest
