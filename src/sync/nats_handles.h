#pragma once
// Owners of libnats' handles: the connection (with the nkey signer it answers the server's
// challenges with), the JetStream context, and the short-lived handles of one call.
#include <nats/nats.h>

#include <atomic>
#include <memory>

#include "base/owned.h"
#include "sync/nkeys.h"

namespace velmora::sync::nats_client {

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

// The JetStream context holds the connection too; the connection closes when neither is held.
struct JetStream {
  std::shared_ptr<Connection> connection;
  jsCtx* js = nullptr;
  JetStream() = default;
  JetStream(const JetStream&) = delete;
  JetStream& operator=(const JetStream&) = delete;
  ~JetStream() {
    if (js) jsCtx_Destroy(js);
  }
};

// A subscription ends on the server too before its handle goes.
inline void unsubscribe_and_destroy(natsSubscription* sub) {
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
}

using OptionsPtr = Owned<natsOptions, natsOptions_Destroy>;
using StreamInfoPtr = Owned<jsStreamInfo, jsStreamInfo_Destroy>;
using ConsumerInfoPtr = Owned<jsConsumerInfo, jsConsumerInfo_Destroy>;
using PubAckPtr = Owned<jsPubAck, jsPubAck_Destroy>;
using MsgPtr = Owned<natsMsg, natsMsg_Destroy>;
using InboxPtr = Owned<natsInbox, natsInbox_Destroy>;
using SubscriptionPtr = Owned<natsSubscription, unsubscribe_and_destroy>;

}  // namespace velmora::sync::nats_client
