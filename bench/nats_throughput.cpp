// Throughput of NatsClient against bare libnats doing the same work in the same run, on a
// nats-server it starts itself on a free loopback port:
//   publish: sync messages of about 1 KB, each encoded as JSON, published on its subject and
//            waited for until JetStream acknowledges it;
//   pull:    the same messages fetched through durable consumers in no-wait batches of 100,
//            each body read back as a sync message and acknowledged; three devices read them,
//            as the pulls are short beside the publishes.
// Both connect with the same options, make their consumers with the same settings before the
// clock starts, and the benchmark checks that they stored the same bytes and read back the same
// messages. The bare side is what any libnats program does: js_Publish for each message, one
// fetch request per batch and a plain acknowledgement per message.
// Each side works on its own sync group. Within a round the sides take turns chunk by chunk
// (100 messages), so that both see the same load; which side starts alternates. The median of
// the per-round ratios (NatsClient / bare throughput, target at least 0.9) is printed last with
// its minimum and maximum.
#include <nats/nats.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "../tests/sync/nats_server_fixture.h"
#include "bare_pull.h"
#include "rounds.h"
#include "sync/nats_client.h"

using namespace velmora::sync;
using velmora::bench::Clock;
using velmora::bench::ms_since;

namespace {

constexpr int kMessages = 5000;
constexpr int kChunk = 100;  // messages a side publishes or pulls before the other takes its turn
constexpr int kBatch = 100;
constexpr int kRounds = 15;
constexpr std::int64_t kWaitMs = 5000;     // the client's request timeout
constexpr std::int64_t kAckWaitMs = 10000;  // the client's consumer setting
const std::string kDevice = "aaaaaaaaaaaaaaaa";
const std::string kReaders[] = {"bbbbbbbbbbbbbbbb", "cccccccccccccccc", "dddddddddddddddd"};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_nats_throughput: %s\n", why.c_str());
  std::exit(1);
}

protocol::SyncMessage make_message(int i) {
  protocol::SyncMessage m;
  m.message_id = "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i);
  m.device_id = kDevice;
  m.entity_type = protocol::EntityType::Customer;
  m.entity_uuid = "11111111-0000-4000-8000-" + std::to_string(100000000000LL + i);
  m.operation = protocol::SyncOperation::Upsert;
  m.hlc = {1700000000000ULL + static_cast<unsigned>(i), 0, kDevice};
  std::string payload = R"({"id":)" + std::to_string(i) + R"(,"name":"Kunde )" + std::to_string(i) + R"(","notes":")";
  while (payload.size() < 700) payload += "Lorem ipsum dolor sit amet ";
  payload += R"("})";
  m.encrypted_payload = payload;
  return m;
}

std::string group_name(const char* side, int round) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%015d", side, round);
  return buf;
}

// The bare side's connection, with the options the client sets.
struct Bare {
  natsOptions* options = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ~Bare() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    natsOptions_Destroy(options);
  }
};

void bare_connect(Bare& bare, const std::string& url) {
  const char* servers[] = {url.c_str()};
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = kWaitMs;
  if (natsOptions_Create(&bare.options) != NATS_OK || natsOptions_SetServers(bare.options, servers, 1) != NATS_OK ||
      natsOptions_SetSendAsap(bare.options, true) != NATS_OK || natsOptions_SetToken(bare.options, "t") != NATS_OK ||
      natsConnection_Connect(&bare.nc, bare.options) != NATS_OK ||
      natsConnection_JetStream(&bare.js, bare.nc, &js_options) != NATS_OK)
    die("bare connect failed");
}

void bare_publish(Bare& bare, const protocol::SyncMessage& m, const std::string& group) {
  const std::string subject = m.subject(group);
  auto body = protocol::to_json_text(m);
  if (!body) die("bare encode failed: " + body.error());
  jsPubAck* ack = nullptr;
  jsErrCode jerr{};
  natsStatus s = js_Publish(&ack, bare.js, subject.c_str(), body->data(), static_cast<int>(body->size()), nullptr, &jerr);
  jsPubAck_Destroy(ack);
  if (s != NATS_OK) die(std::string("bare publish failed: ") + natsStatus_GetText(s));
}

void bare_consumer(Bare& bare, const std::string& durable, const std::string& filter) {
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = durable.c_str();
  cc.FilterSubject = filter.c_str();
  cc.AckPolicy = js_AckExplicit;
  cc.DeliverPolicy = js_DeliverAll;
  cc.ReplayPolicy = js_ReplayInstant;
  cc.AckWait = kAckWaitMs * 1000 * 1000;
  jsErrCode jerr{};
  if (js_AddConsumer(nullptr, bare.js, "VELMORA_SYNC", &cc, nullptr, &jerr) != NATS_OK) die("bare consumer failed");
}

// One batch fetched, each body read as a sync message, all acknowledged.
std::size_t bare_pull_batch(Bare& bare, const std::string& durable, std::vector<protocol::SyncMessage>& out) {
  auto batch = velmora::bench::bare_fetch(bare.nc, durable, kBatch);
  for (const auto& msg : batch) {
    auto m = protocol::parse_sync_message(
        std::string_view(natsMsg_GetData(msg.get()), static_cast<std::size_t>(natsMsg_GetDataLength(msg.get()))));
    if (m) out.push_back(std::move(*m));
  }
  velmora::bench::bare_ack(bare.nc, batch);
  return batch.size();
}

// The bodies stored under a group, read through a consumer of their own.
std::vector<std::string> stored_bodies(Bare& bare, const std::string& group) {
  const std::string durable = "check-" + group;
  bare_consumer(bare, durable, nats_client::group_filter(group));
  std::vector<std::string> bodies;
  while (true) {
    auto batch = velmora::bench::bare_fetch(bare.nc, durable, kBatch);
    if (batch.empty()) break;
    for (const auto& msg : batch)
      bodies.emplace_back(natsMsg_GetData(msg.get()), static_cast<std::size_t>(natsMsg_GetDataLength(msg.get())));
    velmora::bench::bare_ack(bare.nc, batch);
  }
  return bodies;
}

std::string summary(const std::vector<double>& ratios) {
  auto s = velmora::bench::spread(ratios);
  char buf[128];
  std::snprintf(buf, sizeof buf, "median %.3f (min %.3f, max %.3f; %zu rounds)", s.median, s.min, s.max, ratios.size());
  return buf;
}

}  // namespace

int main() {
  auto server = velmora::testkit::NatsServer::start();
  if (!server) die(server.error());
  const std::string url = (*server)->url();

  std::vector<protocol::SyncMessage> messages;
  for (int i = 0; i < kMessages; ++i) messages.push_back(make_message(i));

  nats_client::NatsClient client(nats_client::ClientSettings{kWaitMs, kAckWaitMs});
  if (auto r = client.connect({url, "k", protocol::Token{"t"}, kDevice, true, std::nullopt}); !r) die(r.error());
  Bare bare;
  bare_connect(bare, url);

  // Both paths warmed up.
  for (int i = 0; i < 200; ++i) {
    bare_publish(bare, messages[i], "warmbare00000000");
    if (!client.publish(messages[i], "warmclient000000")) die("client publish failed");
  }

  std::vector<double> publish_ratios, pull_ratios;
  double bare_pub_total = 0, client_pub_total = 0, bare_pull_total = 0, client_pull_total = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string gb = group_name("b", round), gc = group_name("c", round);
    double bare_pub = 0, client_pub = 0, bare_pull = 0, client_pull = 0;
    for (int chunk = 0; chunk * kChunk < kMessages; ++chunk) {
      const int from = chunk * kChunk, to = std::min(kMessages, from + kChunk);
      auto bare_side = [&] {
        auto t0 = Clock::now();
        for (int i = from; i < to; ++i) bare_publish(bare, messages[i], gb);
        bare_pub += ms_since(t0);
      };
      auto client_side = [&] {
        auto t0 = Clock::now();
        for (int i = from; i < to; ++i)
          if (auto sent = client.publish(messages[i], gc); !sent) die("client publish failed: " + sent.error().text);
        client_pub += ms_since(t0);
      };
      if ((round + chunk) % 2 == 0) bare_side(), client_side();
      else client_side(), bare_side();
    }

    for (const std::string& reader : kReaders) {
      const std::string durable = nats_client::consumer_name(gb, reader);
      bare_consumer(bare, durable, nats_client::group_filter(gb));
      if (auto opened = client.open_consumer(gc, reader, 0); !opened) die(opened.error());
      std::vector<protocol::SyncMessage> bare_read, client_read;
      bare_read.reserve(kMessages);
      client_read.reserve(kMessages);
      bool bare_done = false, client_done = false;
      for (int turn = 0; !bare_done || !client_done; ++turn) {
        auto bare_side = [&] {
          if (bare_done) return;
          auto t0 = Clock::now();
          bare_done = bare_pull_batch(bare, durable, bare_read) == 0;
          bare_pull += ms_since(t0);
        };
        auto client_side = [&] {
          if (client_done) return;
          auto t0 = Clock::now();
          auto batch = client.pull_messages(gc, reader, kBatch);
          if (!batch) die("client pull failed: " + batch.error());
          client_done = batch->empty();
          for (auto& m : *batch) client_read.push_back(std::move(m));
          client_pull += ms_since(t0);
        };
        if ((round + turn) % 2 == 0) bare_side(), client_side();
        else client_side(), bare_side();
      }
      if (bare_read != messages || client_read != messages) {
        die("round " + std::to_string(round) + " read back " + std::to_string(bare_read.size()) + " (bare) and " +
            std::to_string(client_read.size()) + " (client) messages, not the " + std::to_string(kMessages) +
            " published");
      }
    }
    if (round == 0 && stored_bodies(bare, gb) != stored_bodies(bare, gc)) die("the two sides stored different bytes");

    publish_ratios.push_back(bare_pub / client_pub);
    pull_ratios.push_back(bare_pull / client_pull);
    bare_pub_total += bare_pub, client_pub_total += client_pub;
    bare_pull_total += bare_pull, client_pull_total += client_pull;
    std::printf("round %2d: publish bare %.0f ms, client %.0f ms; pull bare %.0f ms, client %.0f ms\n", round, bare_pub,
                client_pub, bare_pull, client_pull);
  }
  const double total = 1000.0 * kMessages * kRounds;
  const double pulled = total * static_cast<double>(std::size(kReaders));
  std::printf("body size: %zu bytes, %d rounds of %d messages\n", protocol::to_json_text(messages[0])->size(), kRounds,
              kMessages);
  std::printf("publish with ack: bare %.0f msg/s, NatsClient %.0f msg/s\n", total / bare_pub_total,
              total / client_pub_total);
  std::printf("pull and ack:     bare %.0f msg/s, NatsClient %.0f msg/s\n", pulled / bare_pull_total,
              pulled / client_pull_total);
  std::printf("publish ratio NatsClient/bare: %s\n", summary(publish_ratios).c_str());
  std::printf("pull ratio NatsClient/bare: %s\n", summary(pull_ratios).c_str());
  return 0;
}
