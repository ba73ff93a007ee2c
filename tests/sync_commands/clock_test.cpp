// Devices whose clocks are off, against a real nats-server: a change made after seeing another
// device's change wins over it whatever the two clocks read, a device behind takes everyone's
// changes, and only a clock so far off that it must be broken holds changes back, which the
// statuses of both sides name.
#include "support.h"

namespace velmora::synctest {
namespace {

constexpr std::int64_t kHour = 3600 * 1000;
constexpr std::int64_t kDay = 24 * kHour;

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testkit::NatsServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  std::int64_t id_on(Device& d, const std::string& uuid, const std::string& table = "customers") {
    Json rows = d.host().select("SELECT id FROM " + table + " WHERE uuid = ?", Json::array({uuid}));
    return rows.empty() ? 0 : rows[0]["id"].get<std::int64_t>();
  }
  Json customer_on(Device& d, const std::string& uuid) {
    Json rows = d.host().select("SELECT name, email FROM customers WHERE uuid = ?", Json::array({uuid}));
    return rows.empty() ? Json() : rows[0];
  }
  std::string warning_of(Device& d) {
    Json status = d.host().ok("sync_status");
    return status["warning"].is_string() ? status["warning"].get<std::string>() : "<none: " + status.dump() + ">";
  }
  // Every device ends with the same rows, each the one its newest published change made, and
  // says nothing is wrong.
  void expect_settled_and_sound(const std::vector<Device*>& devices) {
    ASSERT_TRUE(settle_devices(devices));
    published.read(server->url());
    for (Device* d : devices) {
      expect_newest_kept(d->host(), published, "customers");
      EXPECT_EQ(d->host().ok("sync_status"), (Json{{"status", "connected"}, {"pending", 0}, {"configured", true},
                                                   {"waiting", 0}, {"error", nullptr}, {"warning", nullptr}}))
          << d->name();
      expect_same_data(devices[0]->host().db_file(), d->host().db_file());
    }
  }

  std::unique_ptr<testkit::NatsServer> server;
  PublishedStamps published;
};

TEST_F(ClockTest, AnEditMadeAfterSeeingTheChangeOfAClockAnHourAheadWinsOverIt) {
  Device ahead{"ahead", kHour}, a{"a"};
  const std::int64_t user = ahead.create_user("Owner");
  const std::int64_t on_ahead = ahead.create_customer("Ada", user);
  pair_devices(server->url(), ahead, {&a});
  ASSERT_TRUE(settle_devices({&ahead, &a}));
  const std::string uuid = ahead.row("customers", on_ahead)["uuid"];

  // The device ahead changes the e-mail; a takes it in at once, then changes it again.
  ahead.update("customers", on_ahead, Json{{"email", "ahead@example.com"}});
  EXPECT_EQ(ahead.sync()["sent"], 1);
  EXPECT_EQ(a.sync()["received"], 1);
  EXPECT_EQ(customer_on(a, uuid)["email"], "ahead@example.com");
  a.update("customers", id_on(a, uuid), Json{{"email", "a@example.com"}});
  EXPECT_EQ(a.sync()["sent"], 1);
  EXPECT_EQ(ahead.sync()["received"], 1);
  expect_settled_and_sound({&ahead, &a});
  EXPECT_EQ(customer_on(ahead, uuid)["email"], "a@example.com");
  // Whatever a stamps from now on is above what it has seen, also a row that is new.
  const std::string fresh = a.row("customers", a.create_customer("New on a", id_on(a, ahead.row("users", user)["uuid"], "users")))["uuid"];
  expect_settled_and_sound({&ahead, &a});
  EXPECT_GT(published.newest().at({"customers", fresh}).stamp, published.newest().at({"customers", uuid}).stamp);

  // Two edits that never saw each other go by the clocks: the one an hour ahead wins.
  a.update("customers", id_on(a, uuid), Json{{"name", "Ada, on a"}});
  ahead.update("customers", on_ahead, Json{{"name", "Ada, ahead"}});
  expect_settled_and_sound({&ahead, &a});
  EXPECT_EQ(customer_on(a, uuid)["name"], "Ada, ahead");
}

TEST_F(ClockTest, ADeviceTwoHoursBehindTakesEveryChangeAndItsLaterEditWins) {
  Device a{"a"}, behind{"behind", -2 * kHour};
  const std::int64_t user = a.create_user("Owner");
  pair_devices(server->url(), a, {&behind});
  ASSERT_TRUE(settle_devices({&a, &behind}));

  std::vector<std::string> uuids;
  for (const char* name : {"One", "Two", "Three"}) uuids.push_back(a.row("customers", a.create_customer(name, user))["uuid"]);
  EXPECT_EQ(a.sync()["sent"], 3);
  EXPECT_EQ(behind.sync()["received"], 3);
  EXPECT_EQ(behind.host().select("SELECT COUNT(*) AS n FROM customers")[0]["n"], 3);

  // Its edit after seeing a's is stamped above a's, though its clock reads two hours earlier.
  behind.update("customers", id_on(behind, uuids[1]), Json{{"name", "Two, from behind"}});
  expect_settled_and_sound({&a, &behind});
  EXPECT_EQ(customer_on(a, uuids[1])["name"], "Two, from behind");
  // And a's next edit after it wins in turn.
  a.update("customers", id_on(a, uuids[1]), Json{{"name", "Two, on a again"}});
  expect_settled_and_sound({&a, &behind});
  EXPECT_EQ(customer_on(behind, uuids[1])["name"], "Two, on a again");
}

TEST_F(ClockTest, AClockDaysOffHoldsChangesBackAndBothSidesSayWhoseClockItIs) {
  Device ahead{"ahead", 3 * kDay}, a{"a"}, behind{"behind", -3 * kDay};
  Json pairing = ahead.host().ok(
      "sync_setup_primary", Json{{"serverUrl", server->url()}, {"auth", {{"type", "token"}, {"token", "unused"}}}});
  ahead.host().ok("sync_connect");
  for (Device* d : {&a, &behind}) {
    d->host().ok("sync_join_with_code", Json{{"pairingCode", pairing["pairing_code"]}});
    d->host().ok("sync_connect");
  }
  const std::string ahead_id = ahead.host().ok("get_device_id"), a_id = a.host().ok("get_device_id"),
                    behind_id = behind.host().ok("get_device_id");

  // Each device makes its own owner and customer; the changes of the clock three days ahead wait
  // on a, and everyone's wait on the device three days behind.
  for (Device* d : {&ahead, &a, &behind}) {
    d->create_customer("Of " + d->name(), d->create_user("Owner on " + d->name()));
    EXPECT_EQ(d->sync()["sent"], 2) << d->name();
  }
  for (Device* d : {&ahead, &a, &behind}) d->sync();
  EXPECT_EQ(a.host().ok("sync_status")["waiting"], 2);
  EXPECT_EQ(behind.host().ok("sync_status")["waiting"], 4);
  EXPECT_EQ(ahead.host().ok("sync_status")["waiting"], 0);

  const std::string on_a = warning_of(a), on_ahead = warning_of(ahead), on_behind = warning_of(behind);
  EXPECT_NE(on_a.find("2 changes of device " + ahead_id + " are held back: its clock runs about 3 days ahead of the server's"),
            std::string::npos)
      << on_a;
  EXPECT_NE(on_a.find("device " + behind_id + "'s clock runs about 3 days behind the server's"), std::string::npos) << on_a;
  EXPECT_NE(on_ahead.find("This device's clock runs about 3 days ahead of the server's"), std::string::npos) << on_ahead;
  EXPECT_NE(on_behind.find("2 changes of device " + a_id + " are held back: this device's clock runs about 3 days behind"),
            std::string::npos)
      << on_behind;
  EXPECT_NE(on_behind.find("this device's clock runs about 3 days behind the server's: the changes of the other devices "
                           "wait here"),
            std::string::npos)
      << on_behind;

  // Set right, both send again: the other devices take in what the device behind held back and
  // it takes in theirs. The device ahead's edit of its user stands for its change of it stamped
  // three days ahead; its customer waits until the clocks reach it within the bound, and the
  // statuses no longer blame a clock.
  ahead.set_clock(0);
  behind.set_clock(0);
  for (Device* d : {&ahead, &behind}) {
    d->update("users", 1, Json{{"name", "Owner on " + d->name() + ", clock set right"}});
    EXPECT_EQ(d->sync()["sent"], 1) << d->name();
  }
  ASSERT_TRUE(settle_devices({&ahead, &a, &behind}));
  for (Device* d : {&a, &behind}) {
    EXPECT_EQ(d->host().ok("sync_status")["waiting"], 1) << d->name();
    EXPECT_EQ(warning_of(*d),
              "1 changes of device " + ahead_id + " are held back: they are stamped about 3 days ahead of this device's clock")
        << d->name();
  }
  EXPECT_EQ(ahead.host().ok("sync_status")["warning"], nullptr);

  // A day and a half later they are within the bound everywhere, and come in.
  for (Device* d : {&ahead, &a, &behind}) d->set_clock(36 * kHour);
  expect_settled_and_sound({&ahead, &a, &behind});
  EXPECT_EQ(a.host().select("SELECT COUNT(*) AS n FROM customers")[0]["n"], 3);
}

}  // namespace
}  // namespace velmora::synctest
