#pragma once
// The sync engine's one connection to a NATS server with JetStream: connect with the device's
// credentials, keep the stream, publish one message at a time with acknowledgement, pull a batch
// through the device's durable consumer, and close again.
//
// Every operation blocks until it is done; callers run them on worker threads. Copies of a
// NatsClient share one connection and one set of slots.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync/nats_urls.h"  // check_server_urls
#include "sync/protocol.h"

namespace velmora::sync::nats_client {

inline constexpr std::string_view kStreamName = "VELMORA_SYNC";
inline constexpr std::string_view kStreamSubjects = "velmora.>";
inline constexpr std::int64_t kStreamMaxMessages = 100000;
inline constexpr std::int64_t kStreamMaxAgeSeconds = 30LL * 24 * 60 * 60;

// "velmora-" + group + "-" + device id.
std::string consumer_name(std::string_view group, std::string_view device_id);
// "velmora." + group + ".>": every change of the group, the device's own included.
std::string group_filter(std::string_view group);

struct ClientSettings {
  // How long a JetStream request (publish acknowledgement, lookups, a fetch reply, a flush)
  // may take; the client library's own default.
  std::int64_t request_timeout_ms = 5000;
  // How long the server waits for a fetched message's acknowledgement before it delivers the
  // message again, given to a consumer when it is created. A pass settles what it fetched within
  // moments; this is how soon the messages of a pass that died in between come back.
  std::int64_t ack_wait_ms = 10000;
};

// One fetched message, not yet acknowledged.
struct Delivery {
  std::optional<protocol::SyncMessage> message;  // absent when the body is no sync message
  std::string problem;                           // then why not
  std::string reply;                             // where its acknowledgement goes
  std::uint64_t stream_sequence = 0;             // its place in the stream; 0 when unknown
  std::int64_t stored_at_ms = 0;                 // when the server stored it, by the server's clock; 0 when unknown
  // Stored by this client's own publish (the server's acknowledgement named its place): left
  // unread, as its sender has nothing to apply.
  bool own = false;
};

// The stream as the server holds it now.
struct StreamView {
  std::int64_t created_ns = 0;  // when this stream was made: a new value means a new stream
  std::uint64_t first_sequence = 0;
  std::uint64_t last_sequence = 0;
};

struct PublishOptions {
  // Sends the message's message_id as the Nats-Msg-Id header, so the server drops a repeat
  // within its duplicate window.
  bool message_id_header = false;
};

struct PublishError {
  std::string text;
  // The connection itself is down (closed, or waiting to reconnect): every further publish on
  // it would wait for its own timeout, so a run should stop publishing.
  bool connection_lost = false;
};

// Where the server stored a message: the stream places of its bodies, in order (a repeat the
// server dropped has none).
using Stored = std::vector<std::uint64_t>;

// A message encoded as it goes to the server: its subject and its bodies, several when it goes in
// parts, each with the id the server's duplicate check keys on when it is sent.
struct Outgoing {
  struct Body {
    std::string message_id;
    std::string text;
    bool with_id = false;  // sent as the Nats-Msg-Id header
  };
  std::string subject;
  std::vector<Body> bodies;
};

class NatsClient {
 public:
  NatsClient();
  explicit NatsClient(ClientSettings settings);

  // Opens the connection with the configuration's credentials and makes sure the stream
  // exists. "Failed to connect to NATS: ..." or "Failed to create JetStream stream: ...".
  Result<void> connect(protocol::SyncConfig config);

  // Returns once the server has stored the message. "Not connected to NATS",
  // "Failed to serialize message: ...", "Failed to publish message: ...",
  // "Failed to confirm message: ...".
  std::expected<Stored, PublishError> publish(const protocol::SyncMessage& message, std::string_view group,
                                              PublishOptions options = {});
  // The two halves of publish, so that a run can encode its batch before it sends any of it:
  // each acknowledgement then comes while the server is still busy with the previous one.
  std::expected<Outgoing, PublishError> encode(const protocol::SyncMessage& message, std::string_view group,
                                               PublishOptions options = {}) const;
  std::expected<Stored, PublishError> publish(const Outgoing& outgoing);

  // Whether the device's consumer has been looked up (or made) on this connection; until a failure
  // says otherwise it is not looked up again.
  bool consumer_ready(std::string_view group, std::string_view device_id) const;
  // Looks the stream up, making it again when the server has lost it. "Failed to get stream: ...".
  Result<StreamView> stream_view();
  // Looks the device's durable consumer up; when it is missing, makes it to start after the
  // stream sequence `resume_after` (0: at the first message the stream holds).
  // "Failed to create consumer: ...".
  Result<void> open_consumer(std::string_view group, std::string_view device_id, std::uint64_t resume_after);

  // At most `batch_size` messages pending for the device's durable consumer, without waiting
  // for new ones and without acknowledging them: the caller acknowledges each once its outcome
  // is settled. Opens the consumer first when it is not ready. "Not connected to NATS JetStream",
  // "Failed to get stream: ...", "Failed to create consumer: ...", "Failed to fetch messages: ...".
  // With `own_unread`, the messages this client published itself come as `own` deliveries, unparsed.
  Result<std::vector<Delivery>> fetch(std::string_view group, std::string_view device_id, std::uint32_t batch_size,
                                      bool own_unread = false);
  // Done with these: the server never delivers them again. A failure is written to standard
  // error ("Failed to ack message: ..."); the message then comes again, which its receiver allows.
  void acknowledge(const std::vector<std::string>& replies);
  // Not done yet: the server delivers them again after `delay_ms`.
  void acknowledge_later(const std::vector<std::string>& replies, std::int64_t delay_ms);

  // fetch, then acknowledge everything fetched; bodies that are not sync messages are dropped.
  Result<std::vector<protocol::SyncMessage>> pull_messages(std::string_view group, std::string_view device_id,
                                                           std::uint32_t batch_size);

  // Flushes and closes; leaves the client unconnected even when the flush fails (then its
  // text is returned unchanged).
  Result<void> disconnect();

  // This client's own connection state and configuration (the engine reports its own status).
  protocol::SyncStatus status() const;
  std::optional<protocol::SyncConfig> config() const;
  // Whether a JetStream context is held and its connection is up right now.
  bool is_connected() const;

  struct Slots;

 private:
  Result<std::vector<Delivery>> fetch_ready(std::string_view group, std::string_view device_id, std::uint32_t batch_size,
                                           bool own_unread);

  std::shared_ptr<Slots> slots_;
  ClientSettings settings_;
};

}  // namespace velmora::sync::nats_client
