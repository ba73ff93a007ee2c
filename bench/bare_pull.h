#pragma once
// What any client must do to take a batch from a durable pull consumer: one no-wait fetch and an
// acknowledgement per message, no lookups, no flush. Shared by the benchmarks' bare sides.
#include <nats/nats.h>

#include <string>

namespace velmora::bench {

// At most `batch` messages of the consumer on the stream VELMORA_SYNC, each acknowledged; the count.
inline int bare_pull_once(natsConnection* nc, const std::string& durable, int batch) {
  natsInbox* inbox = nullptr;
  natsInbox_Create(&inbox);
  natsSubscription* sub = nullptr;
  natsConnection_SubscribeSync(&sub, nc, inbox);
  const std::string next = "$JS.API.CONSUMER.MSG.NEXT.VELMORA_SYNC." + durable;
  const std::string request = "{\"batch\":" + std::to_string(batch) + ",\"no_wait\":true}";
  natsConnection_PublishRequestString(nc, next.c_str(), inbox, request.c_str());
  int taken = 0;
  while (taken < batch) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub, 5000) != NATS_OK) break;
    const char* status = nullptr;
    if (natsMsg_GetDataLength(msg) == 0 && natsMsgHeader_Get(msg, "Status", &status) == NATS_OK) {
      natsMsg_Destroy(msg);
      break;
    }
    natsConnection_PublishString(nc, natsMsg_GetReply(msg), "+ACK");
    natsMsg_Destroy(msg);
    ++taken;
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  natsInbox_Destroy(inbox);
  return taken;
}

}  // namespace velmora::bench
