#pragma once
// What any client must do to take a batch from a durable pull consumer: one no-wait fetch and an
// acknowledgement per message, no lookups, no flush. Shared by the benchmarks' bare sides.
#include <nats/nats.h>

#include <memory>
#include <string>
#include <vector>

#include "base/owned.h"

namespace velmora::bench {

using Msg = Owned<natsMsg, natsMsg_Destroy>;

// At most `batch` messages of the consumer on the stream VELMORA_SYNC, not yet acknowledged.
inline std::vector<Msg> bare_fetch(natsConnection* nc, const std::string& durable, int batch) {
  std::vector<Msg> out;
  natsInbox* inbox = nullptr;
  natsInbox_Create(&inbox);
  natsSubscription* sub = nullptr;
  natsConnection_SubscribeSync(&sub, nc, inbox);
  const std::string next = "$JS.API.CONSUMER.MSG.NEXT.VELMORA_SYNC." + durable;
  const std::string request = "{\"batch\":" + std::to_string(batch) + ",\"no_wait\":true}";
  natsConnection_PublishRequestString(nc, next.c_str(), inbox, request.c_str());
  while (static_cast<int>(out.size()) < batch) {
    natsMsg* raw = nullptr;
    if (natsSubscription_NextMsg(&raw, sub, 5000) != NATS_OK) break;
    Msg msg(raw);
    const char* status = nullptr;
    if (natsMsg_GetDataLength(raw) == 0 && natsMsgHeader_Get(raw, "Status", &status) == NATS_OK) break;
    out.push_back(std::move(msg));
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  natsInbox_Destroy(inbox);
  return out;
}

inline void bare_ack(natsConnection* nc, const std::vector<Msg>& messages) {
  for (const auto& m : messages) natsConnection_PublishString(nc, natsMsg_GetReply(m.get()), "+ACK");
}

// A batch fetched and acknowledged at once; the count.
inline int bare_pull_once(natsConnection* nc, const std::string& durable, int batch) {
  auto messages = bare_fetch(nc, durable, batch);
  bare_ack(nc, messages);
  return static_cast<int>(messages.size());
}

}  // namespace velmora::bench
