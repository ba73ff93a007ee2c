// Threads: libnats' own threads (its reader, flusher and nonce signing) beside the client's calls.
#include "sync/nats_client.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "sync/nats_server_fixture.h"
#include "sync/nkeys.h"
#include "sync/pairing.h"

using namespace velmora;
using namespace velmora::sync;
using namespace velmora::sync::nats_client;
using protocol::SyncConfig;
using protocol::SyncMessage;
using testkit::NatsServer;

namespace {

// Sixteen-character ids: kGroup appears in subjects and consumer names, and the two device ids
// tell the publishing device from the reading one.
constexpr const char* kGroup = "0123456789abcdef";
constexpr const char* kDeviceA = "aaaaaaaaaaaaaaaa";
constexpr const char* kDeviceB = "bbbbbbbbbbbbbbbb";

// A failed start is recorded as a test failure with its error and gives null, which each caller
// checks with ASSERT_TRUE.
std::unique_ptr<NatsServer> start_server(NatsServer::Options options = {}) {
  auto server = NatsServer::start(options);
  if (!server) ADD_FAILURE() << server.error();
  return server ? std::move(*server) : nullptr;
}

// The device id is always kDeviceA. The default token auth is what the tests' servers without an
// authorization block accept.
SyncConfig config_for(const std::string& url, protocol::NatsAuth auth = protocol::Token{"unused"}) {
  return SyncConfig{url, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", std::move(auth), kDeviceA, true, std::nullopt};
}

// The id, entity uuid, HLC wall time and payload all come from i, so pulled messages compare equal
// to message(i); for example, message(3) has id "m-3" and wall time 1700000000003.
SyncMessage message(int i, const char* device = kDeviceA) {
  SyncMessage m;
  m.message_id = "m-" + std::to_string(i);
  m.device_id = device;
  m.entity_type = protocol::EntityType::Customer;
  m.entity_uuid = "c-" + std::to_string(i);
  m.operation = protocol::SyncOperation::Upsert;
  m.hlc = {1700000000000ULL + i, 0, device};
  m.encrypted_payload = R"({"id":)" + std::to_string(i) + R"(,"name":"Kunde"})";
  return m;
}

// A plain libnats connection for looking at (and preparing) the server side.
struct Raw {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  // Failures are recorded with EXPECT, so a failed connect marks the test without ending it here.
  explicit Raw(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  }
  // The JetStream context goes before the connection it was made from.
  ~Raw() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
  void publish(const std::string& subject, const std::string& body) {
    jsErrCode jerr{};
    EXPECT_EQ(js_Publish(nullptr, js, subject.c_str(), body.data(), static_cast<int>(body.size()), nullptr, &jerr),
              NATS_OK);
  }
  // Copies the stream's config and writes out max messages, max age and its subject, which is
  // empty unless there is exactly one. Callers read only scalar fields of the copy, such as
  // Storage and Retention.
  jsStreamConfig stream_config_copy(int64_t* max_msgs, int64_t* max_age, std::string* subject) {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    EXPECT_EQ(js_GetStreamInfo(&si, js, "VELMORA_SYNC", nullptr, &jerr), NATS_OK);
    jsStreamConfig copy = *si->Config;
    *max_msgs = si->Config->MaxMsgs;
    *max_age = si->Config->MaxAge;
    *subject = si->Config->SubjectsLen == 1 ? si->Config->Subjects[0] : "";
    jsStreamInfo_Destroy(si);
    return copy;
  }
  // Messages the stream holds now; 0 when its info could not be read.
  uint64_t stream_messages() {
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    EXPECT_EQ(js_GetStreamInfo(&si, js, "VELMORA_SYNC", nullptr, &jerr), NATS_OK);
    uint64_t n = si ? si->State.Msgs : 0;
    jsStreamInfo_Destroy(si);
    return n;
  }
  // pending and unacknowledged counts of a durable consumer; false when it does not exist
  bool consumer_state(const std::string& durable, uint64_t* pending, int64_t* ack_pending) {
    jsConsumerInfo* ci = nullptr;
    jsErrCode jerr{};
    // A consumer that does not exist makes the lookup fail, which answers false.
    if (js_GetConsumerInfo(&ci, js, "VELMORA_SYNC", durable.c_str(), nullptr, &jerr) != NATS_OK) return false;
    *pending = ci->NumPending;
    *ack_pending = ci->NumAckPending;
    jsConsumerInfo_Destroy(ci);
    return true;
  }
};

// Acknowledgements are sent without a round trip: the server's count catches up soon after.
int64_t settled_ack_pending(Raw& raw, const std::string& durable) {
  // Polls the consumer without sleeping until no acknowledgement is pending or 10 seconds pass.
  // Returns the last count read, or -1 once the consumer cannot be found.
  uint64_t pending = 0;
  int64_t ack_pending = -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (!raw.consumer_state(durable, &pending, &ack_pending)) return -1;
    if (ack_pending == 0) break;
  }
  return ack_pending;
}

template <class F>
long long millis_of(F&& f) {
  // Uses the steady clock, so a change of the system clock cannot skew the result.
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// A server, a client connected to it, and a plain connection beside the client.
class NatsClientOnServer : public ::testing::Test {
 protected:
  // The raw connection is made after the client has connected, so the stream that connect creates
  // is already there for it.
  void SetUp() override {
    server = start_server();
    ASSERT_TRUE(server);
    ASSERT_TRUE(client.connect(config_for(server->url())));
    raw.emplace(server->url());
  }
  // The subject of a kGroup customer upsert; raw publishes to it reach the same consumers as the
  // client's publishes.
  const std::string subject = std::string("velmora.") + kGroup + ".customers.upsert";
  std::unique_ptr<NatsServer> server;
  NatsClient client;
  std::optional<Raw> raw;
};

// A fresh client reports Disabled. Connect moves it to Connected, keeps the config and creates the
// stream: 100000 messages, 30 days (2592000 s in nanoseconds), subject velmora.>, file storage,
// limits retention, oldest discarded first, no byte limit.
TEST(NatsClientTest, ConnectCreatesTheStreamOnlyWhenMissing) {
  auto server = start_server();
  ASSERT_TRUE(server);
  NatsClient client;
  EXPECT_EQ(client.status().state(), protocol::SyncStatus::Disabled);
  auto config = config_for(server->url());
  ASSERT_TRUE(client.connect(config)) << "first connect";
  EXPECT_EQ(client.status().state(), protocol::SyncStatus::Connected);
  EXPECT_EQ(client.config(), config);
  EXPECT_TRUE(client.is_connected());

  Raw raw(server->url());
  int64_t max_msgs = 0, max_age = 0;
  std::string subject;
  jsStreamConfig created = raw.stream_config_copy(&max_msgs, &max_age, &subject);
  EXPECT_EQ(max_msgs, 100000);
  EXPECT_EQ(max_age, 2592000LL * 1000000000LL);
  EXPECT_EQ(subject, "velmora.>");
  EXPECT_EQ(created.Storage, js_FileStorage);
  EXPECT_EQ(created.Retention, js_LimitsPolicy);
  EXPECT_EQ(created.Discard, js_DiscardOld);
  EXPECT_EQ(created.MaxBytes, -1);

  // a second connect keeps it
  NatsClient second;
  // A second client's connect finds the stream and leaves it as it was: still empty.
  ASSERT_TRUE(second.connect(config));
  EXPECT_EQ(raw.stream_messages(), 0u);
}

// A stream made beforehand with a 7-message limit and memory storage keeps both after connect,
// with max age 0 (unset), and still takes publishes.
TEST(NatsClientTest, AnExistingStreamIsLeftAsItIs) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Raw raw(server->url());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {"velmora.>"};
  cfg.Name = "VELMORA_SYNC";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.MaxMsgs = 7;
  cfg.Storage = js_MemoryStorage;
  jsErrCode jerr{};
  ASSERT_EQ(js_AddStream(nullptr, raw.js, &cfg, nullptr, &jerr), NATS_OK);

  NatsClient client;
  ASSERT_TRUE(client.connect(config_for(server->url())));
  int64_t max_msgs = 0, max_age = -1;
  std::string subject;
  jsStreamConfig kept = raw.stream_config_copy(&max_msgs, &max_age, &subject);
  EXPECT_EQ(max_msgs, 7);
  EXPECT_EQ(max_age, 0);
  EXPECT_EQ(kept.Storage, js_MemoryStorage);
  ASSERT_TRUE(client.publish(message(1), kGroup));
}

TEST(NatsClientTest, PublishAndPullThroughTheDurableConsumer) {
  auto server = start_server();
  ASSERT_TRUE(server);
  NatsClient client;
  ASSERT_TRUE(client.connect(config_for(server->url())));
  // 150 messages, so the first pull of 100 is full and the second gets the other 50, in publish
  // order.
  for (int i = 0; i < 150; ++i) {
    auto sent = client.publish(message(i), kGroup);
    ASSERT_TRUE(sent) << sent.error().text;
  }
  // another group's change does not reach this group's consumers
  ASSERT_TRUE(client.publish(message(999), "fedcba9876543210"));

  auto first = client.pull_messages(kGroup, kDeviceB, 100);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*first)[i], message(i)) << i;
  auto second = client.pull_messages(kGroup, kDeviceB, 100);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->size(), 50u);
  EXPECT_EQ(second->front(), message(100));
  EXPECT_EQ(second->back(), message(149));

  Result<std::vector<SyncMessage>> empty;
  // An empty pull is timed: it must return at once rather than wait for messages to arrive.
  auto took = millis_of([&] { empty = client.pull_messages(kGroup, kDeviceB, 100); });
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_LT(took, 500) << "an empty pull must not wait";

  // the consumer stays on the server with everything acknowledged
  Raw raw(server->url());
  // pull_messages acknowledges what it returns, so the server's pending count settles to zero.
  EXPECT_EQ(settled_ack_pending(raw, consumer_name(kGroup, kDeviceB)), 0);
  uint64_t pending = 99;
  int64_t ack_pending = 99;
  ASSERT_TRUE(raw.consumer_state(consumer_name(kGroup, kDeviceB), &pending, &ack_pending));
  EXPECT_EQ(pending, 0u);

  // a new device id starts at the first retained message, the sender's own messages included
  auto own = client.pull_messages(kGroup, kDeviceA, 500);
  ASSERT_TRUE(own) << own.error();
  // All 150 kGroup messages come; the one published to the other group stays out.
  EXPECT_EQ(own->size(), 150u);
  EXPECT_EQ(own->front().device_id, kDeviceA);

  // a later connection resumes where the acknowledgements stopped
  ASSERT_TRUE(client.publish(message(150), kGroup));
  NatsClient again;
  ASSERT_TRUE(again.connect(config_for(server->url())));
  // A new client using kDeviceB gets the same durable consumer, so only message 150, published
  // after the last acknowledgement, is left.
  auto resumed = again.pull_messages(kGroup, kDeviceB, 100);
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_EQ(resumed->size(), 1u);
  EXPECT_EQ(resumed->front(), message(150));
  // A pull for zero messages answers empty.
  EXPECT_EQ(again.pull_messages(kGroup, kDeviceB, 0)->size(), 0u);
}

// Of five raw bodies, only the well-formed message whose fields match its subject is delivered.
// All five are acknowledged, so none stays pending or comes back.
TEST_F(NatsClientOnServer, BodiesThatAreNotSyncMessagesAreAcknowledgedAndDropped) {
  raw->publish(subject, "not json");
  raw->publish(subject, R"({"message_id":"x"})");
  raw->publish(subject, *protocol::to_json_text(message(1)));
  raw->publish(subject, "");
  // A body whose fields name another table and operation than its subject.
  raw->publish(std::string("velmora.") + kGroup + ".products.delete", *protocol::to_json_text(message(2)));

  auto pulled = client.pull_messages(kGroup, kDeviceB, 100);
  ASSERT_TRUE(pulled) << pulled.error();
  ASSERT_EQ(pulled->size(), 1u);
  EXPECT_EQ(pulled->front(), message(1));
  EXPECT_EQ(settled_ack_pending(*raw, consumer_name(kGroup, kDeviceB)), 0);
  uint64_t pending = 99;
  int64_t ack_pending = 99;
  ASSERT_TRUE(raw->consumer_state(consumer_name(kGroup, kDeviceB), &pending, &ack_pending));
  EXPECT_EQ(pending, 0u);
  EXPECT_TRUE(client.pull_messages(kGroup, kDeviceB, 100)->empty());
}

TEST(NatsClientTest, FetchedMessagesComeAgainUntilAcknowledged) {
  auto server = start_server();
  ASSERT_TRUE(server);
  // A 300 ms ack wait makes the server redeliver unacknowledged messages soon.
  NatsClient client(ClientSettings{.request_timeout_ms = 5000, .ack_wait_ms = 300});
  ASSERT_TRUE(client.connect(config_for(server->url())));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.publish(message(i), kGroup));
  Raw raw(server->url());
  const std::string durable = consumer_name(kGroup, kDeviceB);

  auto first = client.fetch(kGroup, kDeviceB, 100);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 3u);
  uint64_t pending = 99;
  int64_t ack_pending = 0;
  ASSERT_TRUE(raw.consumer_state(durable, &pending, &ack_pending));
  // Unlike pull_messages, fetch leaves all three awaiting acknowledgement.
  EXPECT_EQ(ack_pending, 3);
  // Settled, to come again soon, and left alone (as by a pass that died).
  client.acknowledge({(*first)[0].reply});
  client.acknowledge_later({(*first)[1].reply}, 1);

  std::multiset<std::string> again;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Fetches until two redeliveries have come, acknowledging each, for at most 20 s; m-0 must not
  // be among them.
  while (again.size() < 2 && std::chrono::steady_clock::now() < until) {
    auto more = client.fetch(kGroup, kDeviceB, 100);
    ASSERT_TRUE(more) << more.error();
    for (auto& d : *more) {
      again.insert(d.message->message_id);
      client.acknowledge({d.reply});
    }
  }
  EXPECT_EQ(again, (std::multiset<std::string>{"m-1", "m-2"}));
  EXPECT_EQ(settled_ack_pending(raw, durable), 0);
}

// A client's own publishes come back unread; the places the server gave them count only in the
// stream they were given in, so a stream made anew delivers another device's changes at those
// places as changes.
TEST_F(NatsClientOnServer, OwnPublishesComeBackUnreadOnlyFromTheirOwnStream) {
  ASSERT_TRUE(client.stream_view());
  ASSERT_TRUE(client.publish(message(1), kGroup));
  raw->publish(subject, *protocol::to_json_text(message(2, kDeviceB)));
  ASSERT_TRUE(client.publish(message(3), kGroup));

  // With the last argument true, places the client itself published come back marked own and
  // without a message; kDeviceB's raw publish in between arrives with its message.
  auto fetched = client.fetch(kGroup, kDeviceA, 100, true);
  ASSERT_TRUE(fetched) << fetched.error();
  ASSERT_EQ(fetched->size(), 3u);
  EXPECT_TRUE((*fetched)[0].own);
  EXPECT_FALSE((*fetched)[0].message);
  EXPECT_FALSE((*fetched)[1].own);
  ASSERT_TRUE((*fetched)[1].message);
  EXPECT_EQ(*(*fetched)[1].message, message(2, kDeviceB));
  EXPECT_TRUE((*fetched)[2].own);
  for (auto& d : *fetched) client.acknowledge({d.reply});
  // Read as before without asking: the consumer of another caller sees every message.
  ASSERT_TRUE(client.publish(message(4), kGroup));
  // kDeviceB fetches without that argument and gets all four as messages, none marked own.
  auto plain = client.fetch(kGroup, kDeviceB, 100);
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_EQ(plain->size(), 4u);
  for (const auto& d : *plain) EXPECT_TRUE(d.message && !d.own);

  // Published, not yet fetched back, and then the stream is lost and made anew.
  ASSERT_TRUE(client.publish(message(5), kGroup));
  ASSERT_TRUE(client.publish(message(6), kGroup));
  jsErrCode jerr{};
  // The stream is deleted while 5 and 6 are still unfetched. In the new stream, kDeviceB's seven
  // messages take sequence places the client noted before, yet all must arrive as others' changes.
  ASSERT_EQ(js_DeleteStream(raw->js, "VELMORA_SYNC", nullptr, &jerr), NATS_OK);
  ASSERT_TRUE(client.stream_view());
  for (int i = 7; i < 14; ++i) raw->publish(subject, *protocol::to_json_text(message(i, kDeviceB)));
  auto after = client.fetch(kGroup, kDeviceA, 100, true);
  ASSERT_TRUE(after) << after.error();
  ASSERT_EQ(after->size(), 7u);
  for (std::size_t i = 0; i < after->size(); ++i) {
    EXPECT_FALSE((*after)[i].own) << i;
    ASSERT_TRUE((*after)[i].message) << i;
    EXPECT_EQ((*after)[i].message->device_id, kDeviceB);
  }
}

TEST_F(NatsClientOnServer, MessageIdHeaderLetsTheServerDropRepeats) {
  // With the message-id header, the second publish of message 1 is dropped as a repeat. Without
  // it, message 2 is stored twice, for 3 in all.
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(client.publish(message(1), kGroup, {.message_id_header = true}));
  EXPECT_EQ(raw->stream_messages(), 1u);
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(client.publish(message(2), kGroup));
  EXPECT_EQ(raw->stream_messages(), 3u);
}

// Each publish waits for its own acknowledgement, also while others on the same connection wait
// for theirs: every message is stored once, and each place the server names is noted as the
// publisher's own.
TEST_F(NatsClientOnServer, PublishesFromSeveralThreadsAreEachConfirmed) {
  ASSERT_TRUE(client.stream_view());
  // Six threads publish 40 messages each through copies of the client, which share its connection;
  // a thread stops at its first error.
  constexpr int kThreads = 6, kEach = 40;
  std::vector<std::string> failures(kThreads);
  {
    // The jthreads join when the block ends, before any check reads failures or the stream.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        NatsClient shared = client;
        for (int i = 0; i < kEach && failures[t].empty(); ++i) {
          auto sent = shared.publish(message(t * kEach + i), kGroup, {.message_id_header = true});
          if (!sent) failures[t] = sent.error().text;
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(raw->stream_messages(), static_cast<uint64_t>(kThreads * kEach));

  // Each of the 240 stored places must come back as own, and kDeviceB must read 240 distinct ids.
  auto own = client.fetch(kGroup, kDeviceA, 1000, true);
  ASSERT_TRUE(own) << own.error();
  ASSERT_EQ(own->size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& d : *own) EXPECT_TRUE(d.own) << d.stream_sequence;
  std::set<std::string> ids;
  auto read = client.pull_messages(kGroup, kDeviceB, 1000);
  ASSERT_TRUE(read) << read.error();
  for (const auto& m : *read) ids.insert(m.message_id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
}

// What the server answers in place of an acknowledgement, and what publish then says; the
// connection stays usable after each.
TEST(NatsClientTest, PublishFailuresNameTheServersAnswer) {
  auto server = start_server();
  ASSERT_TRUE(server);
  Raw raw(server->url());
  // A stream that takes at most 300 bytes per message, there before the client connects.
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* all[] = {"velmora.>"};
  cfg.Name = "VELMORA_SYNC";
  cfg.Subjects = all;
  cfg.SubjectsLen = 1;
  cfg.MaxMsgSize = 300;
  jsErrCode jerr{};
  ASSERT_EQ(js_AddStream(nullptr, raw.js, &cfg, nullptr, &jerr), NATS_OK);
  // A 300 ms request timeout keeps the case with no answer short.
  NatsClient client(ClientSettings{.request_timeout_ms = 300});
  ASSERT_TRUE(client.connect(config_for(server->url())));
  SyncMessage big = message(2);
  big.encrypted_payload.assign(1000, 'x');

  auto drop_streams = [&] {
    js_DeleteStream(raw.js, "VELMORA_SYNC", nullptr, &jerr);
    js_DeleteStream(raw.js, "OTHER", nullptr, &jerr);
  };
  // Adds OTHER over velmora.x.>, which overlaps velmora.>, so the client cannot make its stream
  // again and the publish finds no responders.
  auto no_stream = [&] {
    drop_streams();
    // Overlapping the stream's subjects, so that the client cannot make it again.
    jsStreamConfig other;
    jsStreamConfig_Init(&other);
    const char* some[] = {"velmora.x.>"};
    other.Name = "OTHER";
    other.Subjects = some;
    other.SubjectsLen = 1;
    ASSERT_EQ(js_AddStream(nullptr, raw.js, &other, nullptr, &jerr), NATS_OK);
  };
  natsSubscription* quiet = nullptr;
  // The raw subscription gives the publish request an interested party that never replies, so the
  // client times out waiting for confirmation.
  auto no_answer = [&] {
    drop_streams();
    // Interest in the subject, so no "no responders", but nobody answers.
    ASSERT_EQ(natsConnection_SubscribeSync(&quiet, raw.nc, "velmora.>"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(raw.nc), NATS_OK);
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    SyncMessage message;
    std::string text;
  } cases[] = {
      {"refused by the stream", [] {}, big, "Failed to confirm message: message size exceeds maximum allowed"},
      {"no stream takes it", no_stream, message(3), "Failed to confirm message: No responders available for request"},
      {"no answer", no_answer, message(4), "Failed to confirm message: Timeout"},
  };
  // The cases run in order on one client, and each one's prepare drops the previous streams. Every
  // failure must leave connection_lost false and the client still connected.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto sent = client.publish(c.message, kGroup);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, c.text);
    EXPECT_FALSE(sent.error().connection_lost);
    EXPECT_TRUE(client.is_connected());
  }
  // With the silent subscriber gone and both streams dropped, the publish succeeds and one message
  // is stored, so the stream is there again.
  natsSubscription_Destroy(quiet);
  ASSERT_EQ(natsConnection_Flush(raw.nc), NATS_OK);
  // The stream back: the next publish goes through on the same connection.
  drop_streams();
  ASSERT_TRUE(client.publish(message(5), kGroup));
  EXPECT_EQ(raw.stream_messages(), 1u);
}

TEST(NatsClientTest, Credentials) {
  // Each case starts a server that requires one kind of login. Good credentials must connect and
  // carry a message through; bad ones must fail with the connect prefix and leave the status at
  // Connecting.
  const std::string seed = nkeys::generate_user_seed();
  const std::string public_key = nkeys::KeyPair::from_seed(seed)->public_key();
  const std::string other_seed = nkeys::generate_user_seed();
  struct Case {
    const char* name;
    std::string server_config;
    protocol::NatsAuth good;
    protocol::NatsAuth bad;
  };
  // The password holds a quote, written escaped in the server config.
  const Case cases[] = {
      {"user and password", R"(authorization { users = [ { user: "alice", password: "s3cr\"et" } ] })",
       protocol::UserPass{"alice", "s3cr\"et"}, protocol::UserPass{"alice", "wrong"}},
      {"token", R"(authorization { token: "t0ken-abc" })", protocol::Token{"t0ken-abc"}, protocol::Token{"t0ken-abd"}},
      {"nkey", R"(authorization { users = [ { nkey: ")" + public_key + R"(" } ] })", protocol::NKey{seed},
       protocol::NKey{other_seed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_server({.config = c.server_config});
    ASSERT_TRUE(server);
    NatsClient client;
    auto connected = client.connect(config_for(server->url(), c.good));
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_TRUE(client.publish(message(1), kGroup));
    EXPECT_EQ(client.pull_messages(kGroup, kDeviceB, 10)->size(), 1u);
    ASSERT_TRUE(client.disconnect());

    NatsClient refused;
    auto r = refused.connect(config_for(server->url(), c.bad));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to connect to NATS: ")) << r.error();
    EXPECT_EQ(refused.status().state(), protocol::SyncStatus::Connecting);
  }
  NatsClient malformed;
  // A seed that is not valid fails with an invalid nkey error, not a connection error, even toward
  // a port where nothing listens.
  auto r = malformed.connect(config_for("nats://127.0.0.1:1", protocol::NKey{"SUNOTASEED"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to connect to NATS: invalid nkey")) << r.error();
}

// One login in 256 used to fail with "Authorization Violation": the server's nonce gave a
// signature that libnats sends empty. Enough logins that such a nonce comes up most runs.
TEST(NatsClientTest, EveryNkeyLoginSucceeds) {
  const std::string seed = nkeys::generate_user_seed();
  auto server = start_server({.config = R"(authorization { users = [ { nkey: ")" +
                                        nkeys::KeyPair::from_seed(seed)->public_key() + R"(" } ] })"});
  ASSERT_TRUE(server);
  // 300 logins with one seed against one server, and each must succeed.
  for (int i = 0; i < 300; ++i) {
    NatsClient client;
    auto connected = client.connect(config_for(server->url(), protocol::NKey{seed}));
    ASSERT_TRUE(connected) << "login " << i << ": " << connected.error();
  }
}

TEST(NatsClientTest, NeverConnectedClient) {
  // A client that never connected gives fixed errors for publish and pull.
  NatsClient client;
  auto sent = client.publish(message(1), kGroup);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "Not connected to NATS");
  EXPECT_EQ(client.pull_messages(kGroup, kDeviceA, 100).error(), "Not connected to NATS JetStream");
  EXPECT_FALSE(client.is_connected());

  // nothing listens on the port of a stopped server
  auto server = start_server();
  ASSERT_TRUE(server);
  const std::string url = server->url();
  // Connecting to a stopped server's URL fails and leaves the status at Connecting; an empty URL
  // fails with its own message.
  server->stop();
  auto r = client.connect(config_for(url));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to connect to NATS: ")) << r.error();
  EXPECT_EQ(client.status().state(), protocol::SyncStatus::Connecting);
  EXPECT_EQ(client.publish(message(1), kGroup).error().text, "Not connected to NATS");
  EXPECT_EQ(client.connect(config_for("")).error(), "Failed to connect to NATS: no server URL given");

  // disconnecting a client that never connected succeeds
  ASSERT_TRUE(client.disconnect());
  EXPECT_EQ(client.status().state(), protocol::SyncStatus::Disconnected);
}

TEST(NatsClientTest, ServerWithoutJetStream) {
  auto server = start_server({.jetstream = false});
  ASSERT_TRUE(server);
  NatsClient client(ClientSettings{.request_timeout_ms = 1000});
  auto r = client.connect(config_for(server->url()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create JetStream stream: ")) << r.error();
  EXPECT_EQ(client.publish(message(1), kGroup).error().text, "Not connected to NATS");
}

TEST(NatsClientTest, DisconnectThenUse) {
  auto server = start_server();
  ASSERT_TRUE(server);
  NatsClient client;
  ASSERT_TRUE(client.connect(config_for(server->url())));
  // Disconnecting one copy leaves the other disconnected too, with its config gone.
  NatsClient shared = client;  // copies share the connection
  ASSERT_TRUE(client.disconnect());
  EXPECT_EQ(shared.status().state(), protocol::SyncStatus::Disconnected);
  EXPECT_FALSE(shared.config());
  EXPECT_EQ(shared.publish(message(1), kGroup).error().text, "Not connected to NATS");
  EXPECT_EQ(shared.pull_messages(kGroup, kDeviceA, 1).error(), "Not connected to NATS JetStream");
}

TEST(NatsClientTest, OversizedMessagesGoInPartsAndOnlyTooManyPartsFail) {
  // A server that takes at most 64 KB per message.
  auto server = start_server({.config = "max_payload: 65536\n"});
  ASSERT_TRUE(server);
  NatsClient client;
  ASSERT_TRUE(client.connect(config_for(server->url())));
  SyncMessage big = message(1);
  big.encrypted_payload.assign(300 * 1024, 'x');
  ASSERT_TRUE(client.publish(big, kGroup));
  auto pulled = client.pull_messages(kGroup, kDeviceB, 100);
  ASSERT_TRUE(pulled) << pulled.error();
  ASSERT_EQ(pulled->size(), 5u);
  for (const auto& p : *pulled) EXPECT_EQ(p.parts, 5u);
  auto joined = protocol::join_parts(*pulled);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, big);
  // Sent again (a row whose delete failed): the server drops every part as a repeat.
  ASSERT_TRUE(client.publish(big, kGroup));
  EXPECT_TRUE(client.pull_messages(kGroup, kDeviceB, 100)->empty());

  // A payload of kMaxParts times the server limit cannot fit in kMaxParts parts once the message's
  // other fields are added, so serialization fails and the connection is untouched.
  big.encrypted_payload.assign(protocol::kMaxParts * 65536, 'x');
  auto sent = client.publish(big, kGroup);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().text.starts_with("Failed to serialize message: ")) << sent.error().text;
  EXPECT_FALSE(sent.error().connection_lost);
  ASSERT_TRUE(client.publish(message(2), kGroup));  // the connection is still fine
}

TEST(NatsClientTest, StoppedServer) {
  auto server = start_server();
  ASSERT_TRUE(server);
  NatsClient client(ClientSettings{.request_timeout_ms = 500});
  ASSERT_TRUE(client.connect(config_for(server->url())));
  ASSERT_TRUE(client.publish(message(1), kGroup));
  // After the stop, the publish fails either while sending or while waiting for confirmation, and
  // it reports the connection lost; the pull then fails to get the stream.
  server->stop();

  auto sent = client.publish(message(2), kGroup);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().text.starts_with("Failed to confirm message: ") ||
              sent.error().text.starts_with("Failed to publish message: "))
      << sent.error().text;
  EXPECT_TRUE(sent.error().connection_lost) << "a run must be able to stop publishing";
  auto pulled = client.pull_messages(kGroup, kDeviceA, 100);
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(pulled.error().starts_with("Failed to get stream: ")) << pulled.error();
  EXPECT_FALSE(client.is_connected());

  // the flush cannot succeed; the client is left unconnected all the same
  auto closed = client.disconnect();
  ASSERT_FALSE(closed);
  EXPECT_FALSE(closed.error().empty());
  EXPECT_EQ(client.status().state(), protocol::SyncStatus::Connected);
  auto after = client.publish(message(3), kGroup);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().connection_lost);
  EXPECT_TRUE(after.error().text.starts_with("Failed to publish message: ")) << after.error().text;
}
