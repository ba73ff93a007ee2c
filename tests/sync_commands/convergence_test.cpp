// Three devices, each its own dev host, change every kind of record while offline and sync in
// random orders; they must end with the same rows, nothing lost, nothing waiting. Fixed seeds,
// bounded sizes. Two fault runs: a receiver whose database is write-locked during a pass, and a
// receiver killed during its apply.
// Threads: each dev host's sync commands on its worker pool beside its main loop and libnats' threads.
#include <nats/nats.h>

#include <algorithm>
#include <future>
#include <random>
#include <thread>

#include "support.h"
#include "sync/nats_client.h"
#include "sync/pairing.h"

namespace velmora::synctest {
namespace {

// The server's view of one device's durable consumer.
struct ConsumerState {
  std::uint64_t pending = 0;      // not yet delivered
  std::int64_t ack_pending = 0;   // delivered, not acknowledged
  bool found = false;
};

class ServerView {
 public:
  explicit ServerView(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
  }
  ~ServerView() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  ConsumerState consumer(const std::string& durable) {
    ConsumerState out;
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr{};
    if (js_GetConsumerInfo(&ci, js_, "VELMORA_SYNC", durable.c_str(), nullptr, &jerr) != NATS_OK) return out;
    out = {ci->NumPending, ci->NumAckPending, true};
    jsConsumerInfo_Destroy(ci);
    return out;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// What breaks the data model: a reference to no row, a uuid held twice, a document whose total
// is not the sum of its lines.
std::vector<std::string> integrity_faults(const fs::path& db_file) {
  std::vector<std::string> faults;
  auto db = sqlite::Database::open(db_file);
  if (!db) return {db.error()};
  auto list = [&](const std::string& sql) {
    auto r = db->select(sql);
    if (!r) faults.push_back(sql + ": " + r.error());
    return r ? *r : Json::array();
  };
  for (const std::string table : {"users", "customers", "appointments", "invoices", "invoice_items", "quotes",
                                  "quote_items", "products", "company_info"}) {
    for (const auto& dup : list("SELECT uuid, count(*) AS n FROM " + table + " GROUP BY uuid HAVING n > 1"))
      faults.push_back(table + ": uuid held twice: " + dup.dump());
    for (const auto& fk : list("PRAGMA foreign_key_list(" + table + ")")) {
      const std::string from = fk["from"], parent = fk["table"];
      for (const auto& r : list("SELECT uuid, " + from + " AS ref FROM " + table + " WHERE " + from +
                                " IS NOT NULL AND " + from + " NOT IN (SELECT id FROM " + parent + ")"))
        faults.push_back(table + "." + from + " refers to no " + parent + " row: " + r.dump());
    }
  }
  for (const auto& kind : {Device::invoices(), Device::quotes()}) {
    for (const auto& r : list("SELECT d." + kind.number_column + " AS number, d.total_amount, (SELECT COALESCE(SUM(" +
                              "i.quantity * i.unit_price), 0) FROM " + kind.item_table + " i WHERE i." +
                              kind.parent_column + " = d.id) AS lines FROM " + kind.table + " d"))
      if (std::abs(r["total_amount"].get<double>() - r["lines"].get<double>()) > 1e-6)
        faults.push_back(kind.table + ": total differs from its lines: " + r.dump());
  }
  return faults;
}

// One sync group on one server: the first device's data reaches the others as a snapshot, then
// they pair.
class Group {
 public:
  Group() {
    auto started = testkit::NatsServer::start();
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    server = std::move(*started);
    for (const char* name : {"a", "b", "c"}) devices.push_back(std::make_unique<Device>(name));
    Device& a = *devices[0];
    user = a.create_user("Owner");
    a.create_customer("Base", user);
    Json snapshot = a.host().ok("sync_export_snapshot");
    Json code = a.host().ok("sync_setup_primary",
                            Json{{"serverUrl", server->url()}, {"auth", {{"type", "token"}, {"token", "t"}}}});
    auto pairing = sync::pairing::decode_pairing_data(code["pairing_code"].get<std::string>());
    if (pairing) group = sync::pairing::group_id(pairing->sync_key);
    for (auto& d : devices) {
      if (d.get() != &a) {
        d->host().ok("sync_import_snapshot", Json{{"snapshot", snapshot}});
        d->host().ok("sync_join_with_code", Json{{"pairingCode", code["pairing_code"]}});
      }
      device_ids.push_back(d->host().ok("get_device_id").get<std::string>());
      d->host().ok("sync_connect");
    }
  }

  Device& operator[](std::size_t i) { return *devices[i]; }

  // One pass; its errors are collected, its conflicts counted.
  Json sync(Device& d, std::vector<std::string>& errors) {
    Json r = d.sync();
    for (const auto& e : r["errors"]) errors.push_back(d.name() + ": " + e.get<std::string>());
    conflicts += r["conflicts"].get<std::int64_t>();
    return r;
  }

  // Every device syncs, in a random order, until the server holds nothing undelivered or
  // unacknowledged for any of them and no device has anything to send or waiting. Answers the
  // errors the passes reported.
  std::vector<std::string> settle(std::mt19937& rng, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::vector<std::string> errors;
    ServerView view(server->url());
    auto until = std::chrono::steady_clock::now() + limit;
    int quiet = 0;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<std::size_t> order{0, 1, 2};
      std::shuffle(order.begin(), order.end(), rng);
      std::int64_t moved = 0;
      for (std::size_t i : order) {
        Json r = sync(*devices[i], errors);
        moved += r["sent"].get<std::int64_t>() + r["received"].get<std::int64_t>();
      }
      bool idle = moved == 0;
      for (std::size_t i = 0; i < devices.size() && idle; ++i) {
        auto state = view.consumer(sync::nats_client::consumer_name(group, device_ids[i]));
        Json status = devices[i]->host().ok("sync_status");
        idle = state.found && state.pending == 0 && state.ack_pending == 0 && status["pending"] == 0 &&
               status["waiting"] == 0;
      }
      quiet = idle ? quiet + 1 : 0;
      if (quiet == 2) return errors;
    }
    ADD_FAILURE() << "the devices did not settle";
    return errors;
  }

  // The checks every run ends with.
  void expect_converged() {
    for (auto& d : devices) {
      EXPECT_EQ(d->pending(), 0) << d->name();
      EXPECT_EQ(d->host().ok("sync_status")["waiting"], 0) << d->name();
      for (const auto& f : integrity_faults(d->host().db_file())) ADD_FAILURE() << d->name() << ": " << f;
    }
    for (std::size_t i = 1; i < devices.size(); ++i)
      expect_same_data(devices[0]->host().db_file(), devices[i]->host().db_file());
  }

  std::unique_ptr<testkit::NatsServer> server;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<std::string> device_ids;
  std::string group;
  std::int64_t user = 0;
  std::int64_t conflicts = 0;
};

// Random changes of every kind, as the screens make them, on one offline device.
class Editor {
 public:
  Editor(std::mt19937& rng, std::int64_t user) : rng_(rng), user_(user) {}

  void edit(Device& d, int count) {
    for (int i = 0; i < count; ++i) one(d, d.name() + "-" + std::to_string(++serial_));
  }

 private:
  int roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return roll(100) < percent; }

  // Some rows are "hot": the first few by uuid, the same on every device once synced, so that
  // devices change the same rows while offline.
  std::optional<std::int64_t> pick(Device& d, const std::string& sql) {
    Json rows = d.host().select(sql + " ORDER BY uuid");
    if (rows.empty()) return std::nullopt;
    std::size_t n = chance(60) ? std::min<std::size_t>(3, rows.size()) : rows.size();
    return rows[static_cast<std::size_t>(roll(static_cast<int>(n)))]["id"].get<std::int64_t>();
  }

  std::vector<Item> items(const std::string& label) {
    std::vector<Item> out;
    for (int i = 0, n = 1 + roll(3); i < n; ++i)
      out.push_back({"Line " + std::to_string(i + 1) + " " + label, 1.0 + roll(4), 10.0 * (1 + roll(20))});
    return out;
  }

  static constexpr const char* kFreeCustomers =
      "SELECT id FROM customers c WHERE NOT EXISTS (SELECT 1 FROM invoices WHERE customer_id = c.id) "
      "AND NOT EXISTS (SELECT 1 FROM quotes WHERE customer_id = c.id)";

  void one(Device& d, const std::string& label) {
    const auto& kind = chance(60) ? Device::invoices() : Device::quotes();
    switch (roll(14)) {
      case 0:
      case 1:
        d.create_customer("Customer " + label, user_);
        break;
      case 2:
        if (auto id = pick(d, "SELECT id FROM customers")) d.update("customers", *id, Json{{"name", "Renamed " + label}});
        break;
      case 3:
        // Only customers that no document here refers to can be deleted on this device; elsewhere
        // they may be invoiced meanwhile.
        if (auto id = pick(d, kFreeCustomers)) d.remove("customers", *id);
        break;
      case 4:
        if (chance(50)) {
          d.create("products", Json{{"user_id", user_}, {"name", "Product " + label}, {"unit_price", 10.5}});
        } else if (auto id = pick(d, "SELECT id FROM products")) {
          if (chance(50)) d.update("products", *id, Json{{"unit_price", 20.0 + roll(50)}});
          else d.remove("products", *id);
        }
        break;
      case 5:
      case 6:
      case 7:
        if (auto customer = pick(d, chance(50) ? kFreeCustomers : "SELECT id FROM customers"))
          d.create_document(kind, d.propose_number(kind, user_), user_, customer, items(label));
        break;
      case 8:
      case 9: {
        std::string unlocked = kind.table == "invoices" ? " WHERE locked_at IS NULL" : "";
        if (auto id = pick(d, "SELECT id FROM " + kind.table + unlocked)) d.replace_items(kind, *id, items(label));
        break;
      }
      case 10:
        if (auto id = pick(d, "SELECT id FROM " + kind.table))
          d.update(kind.table, *id, Json{{"status", chance(50) ? "sent" : "paid"}});
        break;
      case 11: {
        std::string unlocked = kind.table == "invoices" ? " WHERE locked_at IS NULL" : "";
        if (auto id = pick(d, "SELECT id FROM " + kind.table + unlocked)) d.delete_document(kind.table, *id);
        break;
      }
      case 12:
        if (auto id = pick(d, "SELECT id FROM invoices WHERE locked_at IS NULL")) d.lock_invoice(*id, "JVBERi0x" + label);
        break;
      default: {
        Json company = d.host().select("SELECT id FROM company_info WHERE user_id = ?", Json::array({user_}));
        if (company.empty()) d.create("company_info", Json{{"user_id", user_}, {"company_name", "Firm " + label}});
        else d.update("company_info", company[0]["id"], Json{{"company_name", "Firm " + label}});
        if (chance(30)) d.update("users", user_, Json{{"name", "Owner " + label}});
      }
    }
  }

  std::mt19937& rng_;
  std::int64_t user_;
  int serial_ = 0;
};

class Convergence : public ::testing::TestWithParam<unsigned> {};

TEST_P(Convergence, RandomOfflineEditsEndWithIdenticalRows) {
  Group g;
  ASSERT_TRUE(g.server);
  std::mt19937 rng(GetParam());
  Editor editor(rng, g.user);
  std::vector<std::string> errors;
  for (int round = 0; round < 8; ++round) {
    for (auto& d : g.devices) editor.edit(*d, std::uniform_int_distribution<int>(0, 6)(rng));
    // Some devices come online, in random order; the others stay offline this round.
    std::vector<Device*> online;
    for (auto& d : g.devices)
      if (std::uniform_int_distribution<int>(0, 99)(rng) < 60) online.push_back(d.get());
    std::shuffle(online.begin(), online.end(), rng);
    for (Device* d : online) g.sync(*d, errors);
  }
  auto late = g.settle(rng);
  errors.insert(errors.end(), late.begin(), late.end());
  EXPECT_EQ(errors, std::vector<std::string>());
  g.expect_converged();

  // The run did meet what it is about: conflicts (numbers, deletes of what others refer to), and
  // documents with items.
  EXPECT_GT(g.conflicts, 0);
  EXPECT_GT(g[0].host().select("SELECT count(*) AS n FROM invoice_items")[0]["n"].get<int>(), 0);
  EXPECT_GT(g[0].host().select("SELECT count(*) AS n FROM quote_items")[0]["n"].get<int>(), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Convergence, ::testing::Values(20250314u, 7u, 4242u));

// The other devices' changes, ready on the server for the third device, which holds none of them.
void changes_for_the_third(Group& g, std::mt19937& rng, int per_device) {
  Editor editor(rng, g.user);
  for (std::size_t i = 0; i < 2; ++i) {
    editor.edit(g[i], per_device);
    while (g[i].pending() > 0) g[i].sync();
  }
}

TEST(ConvergenceFaults, AReceiverWhoseDatabaseIsWriteLockedGetsEverythingLater) {
  Group g;
  ASSERT_TRUE(g.server);
  std::mt19937 rng(99);
  changes_for_the_third(g, rng, 25);
  {
    // Another program holds the write lock for the whole pass.
    auto other = sqlite::Database::open(g[2].host().db_file());
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    Json r = g[2].sync();
    EXPECT_EQ(r["received"], 0);
    ASSERT_FALSE(r["errors"].empty());
    EXPECT_NE(r["errors"][0].get<std::string>().find("database is locked"), std::string::npos) << r.dump();
    ASSERT_TRUE(other->exec("ROLLBACK"));
  }
  g.settle(rng);
  g.expect_converged();
}

TEST(ConvergenceFaults, AReceiverKilledDuringItsApplyGetsEverythingAfterItsRestart) {
  Group g;
  ASSERT_TRUE(g.server);
  std::mt19937 rng(5);
  Device& c = g[2];
  c.host().ok("derive_and_set_encryption_key", Json{{"password", "correct horse"}});
  c.host().ok("sync_save_config");
  // Large rows, so that the apply has real work in hand when it is killed.
  const std::string text(40 * 1024, 'P');
  for (int i = 0; i < 120; ++i)
    g[i % 2].create("products", Json{{"user_id", g.user}, {"name", "P" + std::to_string(i)}, {"description", text}});
  changes_for_the_third(g, rng, 15);

  // Killed once the server has handed it messages it has not acknowledged yet. Another program's
  // write lock keeps the apply from committing until then, however fast or slow the machine is.
  ServerView view(g.server->url());
  const std::string durable = sync::nats_client::consumer_name(g.group, g.device_ids[2]);
  auto other = sqlite::Database::open(c.host().db_file());
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  auto pass = std::async(std::launch::async, [&] { return c.host().call("sync_now"); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (view.consumer(durable).ack_pending == 0 && std::chrono::steady_clock::now() < until) {
  }
  c.host().kill_hard();
  (void)pass.get();  // the answer never came
  EXPECT_GT(view.consumer(durable).ack_pending, 0);
  ASSERT_TRUE(other->exec("ROLLBACK"));

  c.host().restart();
  c.host().ok("derive_and_set_encryption_key", Json{{"password", "correct horse"}});
  EXPECT_EQ(c.host().ok("sync_load_config"), true);
  c.host().ok("sync_connect");
  g.settle(rng);
  g.expect_converged();
}


std::string suffix(const std::string& uuid) { return "-" + uuid.substr(0, 4); }

Json invoice_by_uuid(Device& d, const std::string& uuid) {
  Json rows = d.host().select("SELECT * FROM invoices WHERE uuid = ?", Json::array({uuid}));
  return rows.empty() ? Json() : rows[0];
}

// Two devices make one number offline; either, both or neither then sends (locks) its invoice.
// A sent invoice keeps the number its PDF shows; an unsent one yields; two sent ones both keep
// it in their rows, and every device notes the pair once for the user.
TEST(ConvergenceConflicts, ANumberCollisionNeverRenamesASentInvoice) {
  Group g;
  ASSERT_TRUE(g.server);
  struct Case {
    const char* number;
    bool earlier_locked, later_locked;
  };
  const std::vector<Case> cases{{"INV-2025-0001", false, false},
                                {"INV-2025-0002", false, true},
                                {"INV-2025-0003", true, false},
                                {"INV-2025-0004", true, true}};
  const std::int64_t t0 = now_ms() - 60'000;
  struct Made {
    std::string earlier, later;
  };
  std::vector<Made> made;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::int64_t at = t0 + static_cast<std::int64_t>(i) * 1000;
    std::int64_t first = g[0].create_invoice(c.number, g.user, std::nullopt, {{"Work", 1, 100}}, at);
    std::int64_t second = g[1].create_invoice(c.number, g.user, std::nullopt, {{"Work", 2, 50}}, at + 500);
    if (c.earlier_locked) g[0].lock_invoice(first, "JVBERi0xEarlier" + std::to_string(i));
    if (c.later_locked) g[1].lock_invoice(second, "JVBERi0xLater" + std::to_string(i));
    made.push_back({g[0].row("invoices", first)["uuid"], g[1].row("invoices", second)["uuid"]});
  }
  std::mt19937 rng(11);
  EXPECT_EQ(g.settle(rng), std::vector<std::string>());
  g.expect_converged();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.number);
    const bool earlier_keeps = c.earlier_locked || !c.later_locked;
    const std::string earlier_number = earlier_keeps ? c.number : c.number + suffix(made[i].earlier);
    const std::string later_number = c.later_locked ? c.number : c.number + suffix(made[i].later);
    for (auto& d : g.devices) {
      Json earlier = invoice_by_uuid(*d, made[i].earlier), later = invoice_by_uuid(*d, made[i].later);
      EXPECT_EQ(earlier["invoice_number"], earlier_number) << d->name();
      EXPECT_EQ(later["invoice_number"], later_number) << d->name();
      if (c.earlier_locked) {
        EXPECT_EQ(earlier["pdf_data"], "JVBERi0xEarlier" + std::to_string(i)) << d->name();
      }
      if (c.later_locked) {
        EXPECT_EQ(later["pdf_data"], "JVBERi0xLater" + std::to_string(i)) << d->name();
      }
      Json notices = d->host().select("SELECT value FROM sync_state WHERE key = ?",
                                      Json::array({"shared_number:" + made[i].earlier + ":" + made[i].later}));
      EXPECT_EQ(notices.size(), c.earlier_locked && c.later_locked ? 1u : 0u) << d->name();
    }
  }
}

// The normal onboarding of a second device: both save the company details offline. The later
// save is the user's one record everywhere, and a change made afterwards on either reaches all.
TEST(ConvergenceConflicts, CompanyDetailsSavedOnTwoDevicesOfflineEndAsOneRecord) {
  Group g;
  ASSERT_TRUE(g.server);
  const std::int64_t t0 = now_ms() - 60'000;
  g[0].create("company_info", Json{{"user_id", g.user}, {"company_name", "Alpha Neu GmbH"}}, t0);
  g[1].create("company_info", Json{{"user_id", g.user}, {"company_name", "Beta GmbH"}, {"city", "Bern"}}, t0 + 1000);
  std::mt19937 rng(12);
  EXPECT_EQ(g.settle(rng), std::vector<std::string>());
  g.expect_converged();
  auto company = [&](Device& d) {
    return d.host().select("SELECT id, company_name, city FROM company_info WHERE user_id = ?", Json::array({g.user}));
  };
  for (auto& d : g.devices) {
    Json rows = company(*d);
    ASSERT_EQ(rows.size(), 1u) << d->name();
    EXPECT_EQ(rows[0]["company_name"], "Beta GmbH") << d->name();
    EXPECT_EQ(rows[0]["city"], "Bern") << d->name();
  }
  // The first device goes on with the record it has now.
  g[0].update("company_info", company(g[0])[0]["id"], Json{{"company_name", "Alpha Neu GmbH"}});
  EXPECT_EQ(g.settle(rng), std::vector<std::string>());
  g.expect_converged();
  for (auto& d : g.devices) EXPECT_EQ(company(*d)[0]["company_name"], "Alpha Neu GmbH") << d->name();
}

// C deletes an invoice, then B edits its notes, then A, which has seen neither and has more
// than a batch of changes queued, locks it. A refuses the delete and sends the invoice again:
// never above B's edit, which must survive on every device, with A's lock.
TEST(ConvergenceConflicts, AnInvoiceSentAgainAfterARefusedDeleteKeepsTheNewestEdit) {
  Group g;
  ASSERT_TRUE(g.server);
  std::int64_t id = g[0].create_invoice("INV-2025-0042", g.user, std::nullopt, {{"Work", 1, 100}});
  const std::string uuid = g[0].row("invoices", id)["uuid"];
  std::mt19937 rng(13);
  EXPECT_EQ(g.settle(rng), std::vector<std::string>());
  auto local_id = [&](Device& d) { return invoice_by_uuid(d, uuid)["id"].get<std::int64_t>(); };
  auto next_ms = [](std::int64_t after) {
    while (now_ms() <= after) std::this_thread::yield();
  };

  const std::int64_t deleted_at = now_ms();
  g[2].delete_document("invoices", local_id(g[2]));
  while (g[2].pending() > 0) g[2].sync();
  next_ms(deleted_at);
  const std::int64_t edited_at = now_ms();
  // What a sent invoice still takes (its status) and what it does not (its notes, printed in it).
  g[1].update("invoices", local_id(g[1]), Json{{"status", "paid"}, {"notes", "B's newest note"}});
  while (g[1].pending() > 0) g[1].sync();
  next_ms(edited_at);
  for (int i = 0; i < 150; ++i) g[0].create("products", Json{{"user_id", g.user}, {"name", "P" + std::to_string(i)}});
  g[0].lock_invoice(id, "JVBERi0xLocked");

  EXPECT_EQ(g.settle(rng), std::vector<std::string>());
  g.expect_converged();
  for (auto& d : g.devices) {
    Json x = invoice_by_uuid(*d, uuid);
    ASSERT_TRUE(x.is_object()) << d->name();
    EXPECT_EQ(x["status"], "paid") << d->name();
    EXPECT_EQ(x["notes"], nullptr) << d->name();
    EXPECT_EQ(x["pdf_data"], "JVBERi0xLocked") << d->name();
    EXPECT_FALSE(x["locked_at"].is_null()) << d->name();
  }
}

}  // namespace
}  // namespace velmora::synctest
