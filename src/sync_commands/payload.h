#pragma once
// The payload of a change: the members this build adds beside the row's columns, which travel
// in the message's additions (a reader built to the protocol skips them), and the payload of a
// received change with them put back.
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "sync/protocol.h"
#include "sync_commands/db.h"

namespace velmora::sync_commands {

using sync::protocol::SyncMessage;

// The payload key of a document's upsert that carries the document's items, and the mark of an
// item change whose document carries it (that change is then left to the document).
inline constexpr std::string_view kItemsKey = "_items";
inline constexpr std::string_view kInDocumentKey = "_in_document";

// The payload key that carries the uuid of the row a reference column points to: invoice_id ->
// "_invoice_uuid", customer_id -> "_customer_uuid", created_by -> "_created_by_uuid".
std::string parent_uuid_key(std::string_view column);
// The reference column of the table whose parent uuid key this is, or empty.
std::string reference_column(std::string_view key, const TableShape& shape);
// The payload of a received change with the members its additions bring (those of older builds
// come inside the payload). "Failed to parse payload: ...".
Result<Json> message_payload(const SyncMessage& message);

}  // namespace velmora::sync_commands
