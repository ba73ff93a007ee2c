// The sync commands at once, in this process, against a real nats-server: runs, status, snapshot
// export, disconnects and connects on the worker pool together, as a page that keeps calling
// may cause. Every change is sent exactly once, and the process state stays whole. Built into the
// ThreadSanitizer run.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "app/task_pool.h"
#include "bridges/core_bridges.h"
#include "migrations/migrations.h"
#include "support/temp_dir.h"
#include "sync/nats_server_fixture.h"

namespace velmora {
namespace {

class SyncConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testkit::NatsServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    d_.add_bridge(make_sql_bridge(migrations::all(), "sqlite:invoice.db"));
    auto ready = d_.setup_bridges();
    ASSERT_TRUE(ready) << ready.error();
    ok("bridge:sql.execute", sql("INSERT INTO users (id, name, uuid) VALUES (1, 'Owner', 'u-1')"));
  }

  static Json sql(const std::string& query, Json values = Json::array()) {
    return Json{{"db", "sqlite:invoice.db"}, {"query", query}, {"values", std::move(values)}};
  }

  std::future<Result<Json>> start(const std::string& name, const Json& args = Json::object()) {
    auto done = std::make_shared<std::promise<Result<Json>>>();
    auto answer = done->get_future();
    d_.invoke(name, args, [done](Result<Json> r) { done->set_value(std::move(r)); });
    return answer;
  }
  Result<Json> call(const std::string& name, const Json& args = Json::object()) { return start(name, args).get(); }
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : Json();
  }

  // A customer written and queued as the data layer does.
  void create_customer(int n) {
    const std::string uuid = "c-" + std::to_string(n);
    ok("bridge:sql.execute",
       sql("INSERT INTO customers (name, created_by, uuid) VALUES (?, 1, ?)", Json::array({"C" + std::to_string(n), uuid})));
    Json row = Json{{"name", "C" + std::to_string(n)}, {"created_by", 1}, {"uuid", uuid}};
    ok("bridge:sql.execute",
       sql("INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, payload, hlc_wall_time, "
           "hlc_logical, created_at) VALUES (?, ?, 'customers', 'upsert', ?, ?, 0, ?)",
           Json::array({"m-" + std::to_string(n), uuid, row.dump(), 1700000000000 + n, "2023-11-14T22:13:20.000Z"})));
  }

  std::unique_ptr<testkit::NatsServer> server_;
  testing::TempDir dir_{testing::fast_temp_base()};
  TaskPool pool_{4};
  Dispatcher d_{AppHandle(dir_.path()), pool_};
};

TEST_F(SyncConcurrency, RunsStatusAndReconnectsAtOnceSendEveryChangeOnce) {
  ok("sync_setup_primary", Json{{"serverUrl", server_->url()}, {"auth", {{"type", "token"}, {"token", "unused"}}}});
  ok("sync_connect");
  constexpr int kChanges = 120;
  for (int i = 0; i < kChanges; ++i) create_customer(i);

  std::vector<std::future<Result<Json>>> calls;
  for (int round = 0; round < 4; ++round) {
    calls.push_back(start("sync_now"));
    calls.push_back(start("sync_status"));
    calls.push_back(start("sync_now"));
    calls.push_back(start("sync_export_snapshot"));
    if (round == 1) calls.push_back(start("sync_disconnect"));
    if (round == 2) calls.push_back(start("sync_connect"));
  }
  int sent = 0;
  for (auto& c : calls) {
    auto r = c.get();
    // A run that finds the connection closed fails with the engine's own text; nothing else may.
    if (!r) {
      EXPECT_NE(r.error().find("onnect"), std::string::npos) << r.error();
      continue;
    }
    if (r->is_object() && r->contains("sent")) sent += (*r)["sent"].get<int>();
  }
  // What the runs at once left behind goes out with one more run on a connection.
  ok("sync_connect");
  sent += ok("sync_now")["sent"].get<int>();
  EXPECT_EQ(sent, kChanges);
  EXPECT_EQ(ok("bridge:sql.select", sql("SELECT count(*) AS n FROM sync_outbox"))[0]["n"], 0);
  EXPECT_EQ(ok("sync_status")["status"], "connected");
  ok("sync_disconnect");
}

}  // namespace
}  // namespace velmora
