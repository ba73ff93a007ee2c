#pragma once
// The outgoing side of a change: what it carries beside its row.
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "sync/protocol.h"
#include "sync_commands/apply_context.h"

namespace velmora::sync_commands {

// What a local change carries beside its payload (the message's additions): the uuid of each
// parent its row references, so that the receiver finds its own row for that parent; the mark of
// an item change that its document carries; a document's items as this device holds them now
// (left out with `with_items` false: a later version of the document is on its way), also with
// an invoice's lock, which carries the invoice as it was sent. An empty object when none.
Result<Json> outgoing_additions(ApplyContext& ctx, const std::string& table, sync::protocol::SyncOperation op,
                                const std::string& entity_uuid, const std::string& payload, bool with_items = true);

}  // namespace velmora::sync_commands
