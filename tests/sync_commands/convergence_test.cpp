// Three devices edit customers and invoices offline at random, sync in random order, and must end
// with the same rows. Fixed seed, bounded size.
#include <algorithm>
#include <random>

#include "support.h"

namespace velmora::synctest {
namespace {

TEST(Convergence, RandomOfflineEditsEndWithIdenticalRows) {
  auto started = testkit::NatsServer::start();
  ASSERT_TRUE(started) << started.error();
  auto server = std::move(*started);

  std::vector<std::unique_ptr<Device>> devices;
  for (const char* name : {"a", "b", "c"}) devices.push_back(std::make_unique<Device>(name));
  Device& a = *devices[0];
  const std::int64_t user = a.create_user("Owner");
  const std::int64_t base = a.create_customer("Base", user);
  Json snapshot = a.host().ok("sync_export_snapshot");
  Json code = a.host().ok("sync_setup_primary", Json{{"serverUrl", server->url()}, {"auth", {{"type", "token"}, {"token", "t"}}}});
  for (auto& d : devices) {
    if (d.get() != &a) {
      d->host().ok("sync_import_snapshot", Json{{"snapshot", snapshot}});
      d->host().ok("sync_join_with_code", Json{{"pairingCode", code["pairing_code"]}});
    }
    d->host().ok("sync_connect");
  }

  std::mt19937 rng(20250314);
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  auto pick = [&](const Json& rows) -> std::int64_t {
    return rows[std::uniform_int_distribution<std::size_t>(0, rows.size() - 1)(rng)]["id"].get<std::int64_t>();
  };
  int serial = 0;
  auto sync = [&](Device& d) {
    Json r = d.sync();
    EXPECT_EQ(r["errors"], Json::array()) << d.name();
    return r["sent"].get<std::int64_t>() + r["received"].get<std::int64_t>();
  };

  for (int round = 0; round < 10; ++round) {
    for (auto& dp : devices) {
      Device& d = *dp;
      for (int ops = std::uniform_int_distribution<int>(0, 4)(rng); ops > 0; --ops) {
        const std::string label = d.name() + "-" + std::to_string(++serial);
        // "Kept" customers, made on every device under colliding local ids, are what invoices
        // point to and are never deleted; the others come and go.
        Json customers = d.host().select("SELECT id FROM customers WHERE id <> ? AND name NOT LIKE 'Kept%'",
                                         Json::array({base}));
        Json kept = d.host().select("SELECT id FROM customers WHERE name LIKE 'Kept%' OR id = ?", Json::array({base}));
        Json invoices = d.host().select("SELECT id FROM invoices");
        int kind = std::uniform_int_distribution<int>(0, 99)(rng);
        if (kind >= 30 && kind < 65 && customers.empty()) kind = 0;  // nothing to change: make one
        if (kind >= 80 && invoices.empty()) kind = 65;
        if (kind < 10) {
          d.create_customer("Kept " + label, user);
        } else if (kind < 30) {
          d.create_customer("Customer " + label, user);
        } else if (kind < 55) {
          d.update("customers", pick(customers), Json{{"name", "Renamed " + label}, {"city", "City " + label}});
          if (chance(30)) d.update("customers", pick(kept), Json{{"city", "City " + label}});
        } else if (kind < 65) {
          d.remove("customers", pick(customers));
        } else if (kind < 80) {
          d.create_invoice("INV-" + label, user, chance(80) ? std::optional<std::int64_t>(pick(kept)) : std::nullopt, {});
        } else if (kind < 95) {
          d.update("invoices", pick(invoices), Json{{"status", chance(50) ? "sent" : "paid"}, {"notes", "Note " + label}});
        } else {
          d.delete_document("invoices", pick(invoices));
        }
      }
    }
    // Some devices come online, in random order; the others stay offline this round.
    std::vector<Device*> order;
    for (auto& d : devices)
      if (chance(60)) order.push_back(d.get());
    std::shuffle(order.begin(), order.end(), rng);
    for (Device* d : order) sync(*d);
  }

  // Everyone online until two passes in a row move nothing.
  int quiet = 0;
  for (int pass = 0; pass < 12 && quiet < 2; ++pass) {
    std::int64_t moved = 0;
    for (auto& d : devices) moved += sync(*d);
    quiet = moved == 0 ? quiet + 1 : 0;
  }
  EXPECT_EQ(quiet, 2);
  for (auto& d : devices) EXPECT_EQ(d->pending(), 0) << d->name();
  const std::vector<std::string> tables = {"users", "customers", "invoices"};
  auto reference = data_set(a.host().db_file(), tables);
  EXPECT_GT(reference["customers"].size(), 3u);
  EXPECT_GT(reference["invoices"].size(), 1u);
  for (std::size_t i = 1; i < devices.size(); ++i) expect_same_data(a.host().db_file(), devices[i]->host().db_file(), tables);
}

}  // namespace
}  // namespace velmora::synctest
