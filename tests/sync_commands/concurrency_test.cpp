// The sync commands at once, in this process, against a real nats-server: runs, status, snapshot
// export, disconnects and connects on the worker pool together, as a page that keeps calling
// may cause. Every change is sent exactly once, and the process state stays whole. Built into the
// ThreadSanitizer run.
// Threads: the sync commands on the worker pool together.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "app/runtime.h"
#include "app/task_pool.h"
#include "bridges/core_bridges.h"
#include "migrations/migrations.h"
#include "support/temp_dir.h"
#include "sync/nats_server_fixture.h"
#include "sync_commands/state.h"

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
    d_.invoke(name, args, [done](Result<Json> r) {
      // The SQL bridge's rows come written as JSON text; read as the page reads them.
      if (r) r = read_written(std::move(*r));
      done->set_value(std::move(r));
    });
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

// Bytes that a connection to this local port has sent and the listener's side has not read yet,
// from the kernel's table of TCP sockets: a stopped server's unread requests.
std::uint64_t unread_at(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  std::uint64_t unread = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto colon = local.find(':');
    if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port || state != "01") continue;
    unread += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return unread;
}

// Closing the application while a sync run waits on the server, with another run waiting for it
// and a third queued: the running one stops at its next safe point and settles what it sent, the
// waiting one starts nothing, the queued one is answered without running, and the bridges and
// the command table go only once the workers are joined (under AddressSanitizer, a use after free
// otherwise). What the cut-short run did not send goes with the next run.
TEST(SyncShutdown, ClosingDuringARunEndsItAtASafePointAndLosesNothing) {
  auto started = testkit::NatsServer::start();
  ASSERT_TRUE(started) << started.error();
  auto& server = **started;
  testing::TempDir dir{testing::fast_temp_base()};
  auto runtime = std::make_unique<Runtime>(AppHandle(dir.path()), 2);
  auto start = [&](Runtime& rt, const std::string& name, const Json& args = Json::object()) {
    auto done = std::make_shared<std::promise<Result<Json>>>();
    auto answer = done->get_future();
    rt.dispatcher().invoke(name, args, [done](Result<Json> r) {
      if (r) r = read_written(std::move(*r));
      done->set_value(std::move(r));
    });
    return answer;
  };
  auto ok = [&](Runtime& rt, const std::string& name, const Json& args = Json::object()) {
    auto r = start(rt, name, args).get();
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : Json();
  };
  auto sql = [](const std::string& query, Json values = Json::array()) {
    return Json{{"db", "sqlite:invoice.db"}, {"query", query}, {"values", std::move(values)}};
  };
  auto outbox = [&](Runtime& rt) { return ok(rt, "bridge:sql.select", sql("SELECT count(*) AS n FROM sync_outbox"))[0]["n"]; };

  runtime->dispatcher().add_bridge(make_sql_bridge(migrations::all(), "sqlite:invoice.db"));
  ASSERT_TRUE(runtime->dispatcher().setup_bridges());
  ok(*runtime, "bridge:sql.execute", sql("INSERT INTO users (id, name, uuid) VALUES (1, 'Owner', 'u-1')"));
  ok(*runtime, "sync_setup_primary", Json{{"serverUrl", server.url()}, {"auth", {{"type", "token"}, {"token", "unused"}}}});
  ok(*runtime, "sync_connect");
  constexpr int kChanges = 40;
  for (int n = 0; n < kChanges; ++n) {
    const std::string uuid = "c-" + std::to_string(n);
    ok(*runtime, "bridge:sql.execute",
       sql("INSERT INTO customers (name, created_by, uuid) VALUES (?, 1, ?)", Json::array({"C" + std::to_string(n), uuid})));
    ok(*runtime, "bridge:sql.execute",
       sql("INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, payload, hlc_wall_time, "
           "hlc_logical, created_at) VALUES (?, ?, 'customers', 'upsert', ?, ?, 0, ?)",
           Json::array({"m-" + std::to_string(n), uuid, Json{{"uuid", uuid}}.dump(), 1700000000000 + n,
                        "2023-11-14T22:13:20.000Z"})));
  }

  // The server stops answering: the first run waits for the acknowledgement of its first change.
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  ASSERT_EQ(unread_at(server.port()), 0u);
  auto running = start(*runtime, "sync_now");
  // Each look reads the kernel's socket table, so asking again at once is no busy spin.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (unread_at(server.port()) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the run sent nothing";
    std::this_thread::yield();
  }
  auto waiting = start(*runtime, "sync_now");  // takes the second worker, waits for the first run
  auto queued = start(*runtime, "sync_now");   // no worker is free
  std::thread closing([&] { runtime->shutdown(); });
  // The queued one is answered as the shutdown begins, and no call is taken any more.
  EXPECT_EQ(queued.get().error(), "The application is closing");
  // (The dispatcher stays until the workers are joined, which the first run holds up.)
  ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
  closing.join();
  auto first = running.get();
  ASSERT_TRUE(first) << first.error();
  const int sent = (*first)["sent"].get<int>();
  EXPECT_GE(sent, 1);
  EXPECT_LT(sent, kChanges);
  EXPECT_NE((*first)["errors"].dump().find("Sync stopped: the application is closing"), std::string::npos)
      << first->dump();
  EXPECT_EQ(waiting.get().error(), "The application is closing");
  runtime.reset();

  // The next start of the application sends the rest, each change once.
  runtime = std::make_unique<Runtime>(AppHandle(dir.path()), 2);
  runtime->dispatcher().add_bridge(make_sql_bridge(migrations::all(), "sqlite:invoice.db"));
  ASSERT_TRUE(runtime->dispatcher().setup_bridges());
  EXPECT_EQ(outbox(*runtime), kChanges - sent);
  EXPECT_EQ(ok(*runtime, "sync_now")["sent"], kChanges - sent);
  EXPECT_EQ(outbox(*runtime), 0);
  ok(*runtime, "sync_disconnect");
  // A call after the shutdown is answered, not run.
  runtime->dispatcher().stop_taking_calls();
  EXPECT_EQ(start(*runtime, "is_vault_unlocked").get().error(), "The application is closing");
}

}  // namespace
}  // namespace velmora
