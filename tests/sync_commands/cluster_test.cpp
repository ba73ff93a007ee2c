// Syncing through a cluster of three routed nats-servers: the stream is kept three times, and the
// loss of the node that leads it in the middle of a pass loses nothing.
// Threads: each dev host's sync commands on its worker pool beside its main loop and libnats' threads.
#include <nats/nats.h>

#include <future>

#include "support.h"

namespace velmora::synctest {
namespace {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A plain client on the whole cluster, for looking at the stream.
class ClusterView {
 public:
  explicit ClusterView(const std::vector<std::string>& urls) {
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    std::vector<const char*> list;
    for (const auto& u : urls) list.push_back(u.c_str());
    natsOptions_SetServers(o, list.data(), static_cast<int>(list.size()));
    natsOptions_SetMaxReconnect(o, -1);
    EXPECT_EQ(natsConnection_Connect(&nc_, o), NATS_OK);
    natsOptions_Destroy(o);
    EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
  }
  ~ClusterView() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  bool jetstream_ready() {
    jsAccountInfo* info = nullptr;
    jsErrCode jerr{};
    bool ok = js_GetAccountInfo(&info, js_, nullptr, &jerr) == NATS_OK;
    jsAccountInfo_Destroy(info);
    return ok;
  }
  // Replicas, the leader's name and the number of messages; replicas 0 when not readable.
  struct Stream {
    std::int64_t replicas = 0;
    std::string leader;
    std::uint64_t messages = 0;
  };
  Stream stream() {
    Stream out;
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    if (js_GetStreamInfo(&si, js_, "VELMORA_SYNC", nullptr, &jerr) != NATS_OK) return out;
    out.replicas = si->Config->Replicas;
    if (si->Cluster && si->Cluster->Leader) out.leader = si->Cluster->Leader;
    out.messages = si->State.Msgs;
    jsStreamInfo_Destroy(si);
    return out;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

template <class F>
bool eventually(F&& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until)
    if (condition()) return true;
  return false;
}

// Three nodes routed to each other. The six ports are picked before any node starts (each node's
// routes name the others'), so another test may take one meanwhile: the cluster then starts again
// on fresh ports and fresh stores.
Result<std::vector<std::unique_ptr<testkit::NatsServer>>> start_cluster(std::vector<TempDir>& stores) {
  std::string error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    stores = std::vector<TempDir>(3);
    std::vector<int> client_ports, route_ports;
    for (int i = 0; i < 3; ++i) {
      client_ports.push_back(free_port());
      route_ports.push_back(free_port());
    }
    std::vector<std::unique_ptr<testkit::NatsServer>> nodes;
    for (int i = 0; i < 3; ++i) {
      std::string routes;
      for (int j = 0; j < 3; ++j)
        if (j != i) routes += (routes.empty() ? "" : ", ") + ("nats-route://127.0.0.1:" + std::to_string(route_ports[j]));
      std::string config = "server_name: n" + std::to_string(i) + "\ncluster {\n  name: velmora-test\n  listen: 127.0.0.1:" +
                           std::to_string(route_ports[i]) + "\n  routes: [" + routes + "]\n}\n";
      auto node = testkit::NatsServer::start({.config = config, .port = client_ports[i], .store = stores[i].path()});
      if (!node) {
        error = node.error();
        break;
      }
      nodes.push_back(std::move(*node));
    }
    if (nodes.size() == 3) return nodes;
    if (error.find("address already in use") == std::string::npos) break;
  }
  return fail(error);
}

TEST(Cluster, TheStreamOutlivesItsLeaderKilledInTheMiddleOfAPass) {
  std::vector<TempDir> stores;
  auto cluster = start_cluster(stores);
  ASSERT_TRUE(cluster) << cluster.error();
  std::vector<std::unique_ptr<testkit::NatsServer>> nodes = std::move(*cluster);
  std::string urls;
  std::vector<std::string> url_list;
  for (const auto& node : nodes) {
    urls += (urls.empty() ? "" : ",") + node->url();
    url_list.push_back(node->url());
  }
  ClusterView view(url_list);
  ASSERT_TRUE(eventually([&] { return view.jetstream_ready(); }));

  Device a("a"), b("b");
  const std::int64_t user = a.create_user("Owner");
  b.host().ok("sync_import_snapshot", Json{{"snapshot", a.host().ok("sync_export_snapshot")}});
  Json code = a.host().ok("sync_setup_primary", Json{{"serverUrl", urls}, {"auth", {{"type", "token"}, {"token", "t"}}}});
  b.host().ok("sync_join_with_code", Json{{"pairingCode", code["pairing_code"]}});
  a.host().ok("sync_connect");
  b.host().ok("sync_connect");
  EXPECT_EQ(view.stream().replicas, 3);

  for (int i = 0; i < 150; ++i) a.create_customer("Customer " + std::to_string(i), user);
  auto pass = std::async(std::launch::async, [&] { return a.host().call("sync_now"); });
  ASSERT_TRUE(eventually([&] { return view.stream().messages >= 20; }));
  const std::string leader = view.stream().leader;
  ASSERT_FALSE(leader.empty());
  nodes[static_cast<std::size_t>(leader.back() - '0')]->kill_hard();
  (void)pass.get();

  // Syncing goes on through the other two nodes.
  EXPECT_TRUE(eventually([&] {
    a.sync();
    return a.pending() == 0;
  }));
  EXPECT_TRUE(eventually([&] {
    b.sync();
    return b.host().select("SELECT count(*) AS n FROM customers")[0]["n"] == 150;
  }));
  EXPECT_EQ(a.status(), "connected");
  expect_same_data(a.host().db_file(), b.host().db_file(), {"users", "customers"});
}

}  // namespace
}  // namespace velmora::synctest
