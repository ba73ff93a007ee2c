#pragma once
// Owners of libnats' handles: the connection (with the nkey signer it answers the server's
// challenges with), the JetStream context with the inboxes its publishes are answered on, and
// the short-lived handles of one call.
#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/owned.h"
#include "sync/nkeys.h"

namespace velmora::sync::nats_client {

// A subscription ends on the server too before its handle goes.
inline void unsubscribe_and_destroy(natsSubscription* sub) {
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
}

using OptionsPtr = Owned<natsOptions, natsOptions_Destroy>;
using StreamInfoPtr = Owned<jsStreamInfo, jsStreamInfo_Destroy>;
using ConsumerInfoPtr = Owned<jsConsumerInfo, jsConsumerInfo_Destroy>;
using MsgPtr = Owned<natsMsg, natsMsg_Destroy>;
using InboxPtr = Owned<natsInbox, natsInbox_Destroy>;
using SubscriptionPtr = Owned<natsSubscription, unsubscribe_and_destroy>;

struct Signer {
  nkeys::KeyPair pair;
  // Nonces whose signature libnats could not have sent; the first connection is then tried again.
  std::atomic<int> unsendable{0};
};

// Answers the server's nonce challenge, also on every reconnect. Runs on a libnats thread; the
// closure is the Signer.
natsStatus sign_nonce(char** custom_error, unsigned char** signature, int* length, const char* nonce,
                      void* closure) noexcept;

struct Connection {
  natsConnection* nc = nullptr;
  std::unique_ptr<Signer> signer;  // outlives nc: the library signs on reconnects
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (nc) natsConnection_Destroy(nc);
  }
};

// Where the acknowledgements of one publish at a time come back: a synchronous subscription on
// an inbox of its own, kept while the connection lasts.
struct ReplyBox {
  SubscriptionPtr sub;
  std::string prefix;  // the inbox and a dot; each request adds a number of its own
  std::uint64_t requests = 0;
  // Freed together, a few dozen at a time: the library hands each freed message to its collector
  // thread, which a message freed on its own wakes every time.
  std::vector<MsgPtr> used;
  void keep(natsMsg* msg);
};

// The JetStream context holds the connection too; the connection closes when neither is held.
struct JetStream {
  std::shared_ptr<Connection> connection;
  jsCtx* js = nullptr;
  JetStream() = default;
  JetStream(const JetStream&) = delete;
  JetStream& operator=(const JetStream&) = delete;
  ~JetStream() {
    boxes.clear();  // their subscriptions end while the connection is still held
    if (js) jsCtx_Destroy(js);
  }

  // A reply box for one request, or none when every box is in use (the caller makes one).
  std::unique_ptr<ReplyBox> take_box();
  // Done with it; a box whose subscription failed is dropped instead.
  void put_box(std::unique_ptr<ReplyBox> box);

 private:
  // Taken only to take a box out or put it back, never across a wait.
  std::mutex boxes_lock;
  std::vector<std::unique_ptr<ReplyBox>> boxes;
};

}  // namespace velmora::sync::nats_client
