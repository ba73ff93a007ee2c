// Throughput of NatsClient against the bare libnats loop doing the same work in the same run,
// on a nats-server it starts itself on a free loopback port:
//   publish: 10,000 messages of about 1 KB, each waiting for its JetStream acknowledgement;
//   pull:    the same messages fetched through a durable consumer in batches of 100, each
//            message acknowledged. The bare loop does what any client must: one no-wait fetch
//            per batch and an acknowledgement per message, no lookups, no flush.
// Each side works on its own sync group; rounds alternate which side goes first, and the median
// of the per-round ratios (NatsClient / bare throughput, target at least 0.9) is printed last
// with its minimum and maximum.
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/sync/nats_server_fixture.h"
#include "bare_pull.h"
#include "sync/nats_client.h"

using namespace velmora::sync;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 10000;
constexpr int kBatch = 100;
constexpr int kRounds = 7;

protocol::SyncMessage make_message(int i) {
  protocol::SyncMessage m;
  m.message_id = "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i);
  m.device_id = "aaaaaaaaaaaaaaaa";
  m.entity_type = protocol::EntityType::Customer;
  m.entity_uuid = "11111111-0000-4000-8000-" + std::to_string(100000000000LL + i);
  m.operation = protocol::SyncOperation::Upsert;
  m.hlc = {1700000000000ULL + static_cast<unsigned>(i), 0, "aaaaaaaaaaaaaaaa"};
  std::string payload = R"({"id":)" + std::to_string(i) + R"(,"name":"Kunde )" + std::to_string(i) + R"(","notes":")";
  while (payload.size() < 700) payload += "Lorem ipsum dolor sit amet ";
  payload += R"("})";
  m.encrypted_payload = payload;
  return m;
}

std::string group_name(const char* side, int round) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%013d", side, round);
  return buf;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Bare {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ~Bare() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
};

bool bare_connect(Bare& bare, const std::string& url) {
  return natsConnection_ConnectTo(&bare.nc, url.c_str()) == NATS_OK &&
         natsConnection_JetStream(&bare.js, bare.nc, nullptr) == NATS_OK;
}

double bare_publish(Bare& bare, const std::vector<std::string>& bodies, const std::string& group) {
  const std::string subject = "velmora." + group + ".customers.upsert";
  auto t0 = Clock::now();
  for (const auto& body : bodies) {
    jsPubAck* ack = nullptr;
    jsErrCode jerr{};
    if (js_Publish(&ack, bare.js, subject.c_str(), body.data(), static_cast<int>(body.size()), nullptr, &jerr) !=
        NATS_OK) {
      std::fprintf(stderr, "bare publish failed\n");
      return 0;
    }
    jsPubAck_Destroy(ack);
  }
  return seconds_since(t0);
}

double client_publish(nats_client::NatsClient& client, const std::vector<protocol::SyncMessage>& messages,
                      const std::string& group) {
  auto t0 = Clock::now();
  for (const auto& m : messages) {
    if (!client.publish(m, group)) {
      std::fprintf(stderr, "client publish failed\n");
      return 0;
    }
  }
  return seconds_since(t0);
}

bool bare_ensure_consumer(Bare& bare, const std::string& durable, const std::string& filter) {
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = durable.c_str();
  cc.FilterSubject = filter.c_str();
  cc.AckPolicy = js_AckExplicit;
  jsErrCode jerr{};
  return js_AddConsumer(nullptr, bare.js, "VELMORA_SYNC", &cc, nullptr, &jerr) == NATS_OK;
}

int bare_pull_once(Bare& bare, const std::string& durable) { return velmora::bench::bare_pull_once(bare.nc, durable, kBatch); }

}  // namespace

int main() {
  auto server = velmora::testkit::NatsServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  const std::string url = (*server)->url();

  std::vector<protocol::SyncMessage> messages;
  std::vector<std::string> bodies;
  for (int i = 0; i < kMessages; ++i) {
    messages.push_back(make_message(i));
    bodies.push_back(*protocol::to_json_text(messages.back()));
  }

  nats_client::NatsClient client;
  if (auto r = client.connect({url, "k", protocol::Token{"t"}, "aaaaaaaaaaaaaaaa", true, std::nullopt}); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  Bare bare;
  if (!bare_connect(bare, url)) {
    std::fprintf(stderr, "bare connect failed\n");
    return 1;
  }

  // warm both paths up
  std::vector<protocol::SyncMessage> warm(messages.begin(), messages.begin() + 200);
  std::vector<std::string> warm_bodies(bodies.begin(), bodies.begin() + 200);
  bare_publish(bare, warm_bodies, "warmbare00000000");
  client_publish(client, warm, "warmclient000000");

  // Each round does the same work on both sides; which side goes first alternates.
  std::vector<double> publish_ratios, pull_ratios;
  double bare_pub_total = 0, client_pub_total = 0, bare_pull_total = 0, client_pull_total = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string gb = group_name("b", round), gc = group_name("c", round);
    const bool bare_first = round % 2 == 0;
    double bare_pub = 0, client_pub = 0, bare_pull = 0, client_pull = 0;
    auto bare_publish_all = [&] { bare_pub = bare_publish(bare, bodies, gb); };
    auto client_publish_all = [&] { client_pub = client_publish(client, messages, gc); };
    if (bare_first) bare_publish_all(), client_publish_all();
    else client_publish_all(), bare_publish_all();
    const std::string durable = nats_client::consumer_name(gb, "bbbbbbbbbbbbbbbb");
    if (!bare_ensure_consumer(bare, durable, nats_client::group_filter(gb))) return 1;
    int bare_pulled = 0, client_pulled = 0;
    auto bare_pull_all = [&] {
      auto t0 = Clock::now();
      for (int n; (n = bare_pull_once(bare, durable)) > 0;) bare_pulled += n;
      bare_pull = seconds_since(t0);
    };
    auto client_pull_all = [&] {
      auto t0 = Clock::now();
      while (true) {
        auto batch = client.fetch(gc, "bbbbbbbbbbbbbbbb", kBatch);
        if (!batch || batch->empty()) break;
        std::vector<std::string> replies;
        for (auto& d : *batch) replies.push_back(std::move(d.reply));
        client.acknowledge(replies);
        client_pulled += static_cast<int>(batch->size());
      }
      client_pull = seconds_since(t0);
    };
    if (bare_first) bare_pull_all(), client_pull_all();
    else client_pull_all(), bare_pull_all();
    if (bare_pulled != kMessages || client_pulled != kMessages) {
      std::fprintf(stderr, "round %d pulled bare %d, client %d of %d\n", round, bare_pulled, client_pulled, kMessages);
      return 1;
    }
    publish_ratios.push_back(bare_pub / client_pub);
    pull_ratios.push_back(bare_pull / client_pull);
    bare_pub_total += bare_pub, client_pub_total += client_pub, bare_pull_total += bare_pull, client_pull_total += client_pull;
  }
  const int total = kMessages * kRounds;
  auto summary = [](std::vector<double> r) {
    std::sort(r.begin(), r.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "median %.3f (min %.3f, max %.3f)", r[r.size() / 2], r.front(), r.back());
    return std::string(buf);
  };
  std::printf("body size: %zu bytes, %d rounds of %d messages\n", bodies.front().size(), kRounds, kMessages);
  std::printf("publish with ack: bare %.0f msg/s, NatsClient %.0f msg/s\n", total / bare_pub_total, total / client_pub_total);
  std::printf("pull and ack:     bare %.0f msg/s, NatsClient %.0f msg/s\n", total / bare_pull_total, total / client_pull_total);
  std::printf("publish ratio NatsClient/bare: %s\n", summary(publish_ratios).c_str());
  std::printf("pull ratio NatsClient/bare: %s\n", summary(pull_ratios).c_str());
  return 0;
}
