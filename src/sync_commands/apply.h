#pragma once
// Bringing the local database in line with one change of another device.
//
// Every device that has seen the same changes must end with the same rows, whatever order the
// changes came in. Besides the newest-stamp rule (stamps.h) that takes three rules, the same on
// every device:
// - a document's items are those of the document's winning version, which carries them;
// - of two documents with one number, the one created later gets its number with "-" and the
//   first four characters of its uuid appended (and loses the suffix once the number is free);
// - a delete of a row that rows here still refer to is refused, and the row is sent out again
//   just above the delete's stamp, so that every device gets it back.
#include <expected>
#include <string_view>

#include "sync/protocol.h"
#include "sync_commands/apply_context.h"
#include "sync_commands/apply_outcome.h"
#include "sync_commands/company_record.h"
#include "sync_commands/numbering.h"
#include "sync_commands/payload.h"
#include "sync_commands/stamps.h"

namespace velmora::sync_commands {

using sync::protocol::SyncMessage;

// The message id of an outbox row that sends a row again to undo a delete refused here: it goes
// out with the row as it is when sent and exactly the stamp it was queued with.
inline constexpr std::string_view kResendPrefix = "resend-";

// Applies the change when its stamp is newer than the recorded one and than any change of the
// same entity still waiting in this device's outbox. The entity change, whatever it brings along
// and its stamp are written together or not at all.
std::expected<ApplyOutcome, ApplyFailure> apply_sync_message(ApplyContext& ctx, const SyncMessage& message);

}  // namespace velmora::sync_commands
