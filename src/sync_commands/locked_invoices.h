#pragma once
// Sent (locked) invoices. A sent invoice is final: no change renames or rewrites what its PDF
// shows, and of two locks made on two devices the earlier one holds everywhere.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "sync/protocol.h"
#include "sync_commands/apply_context.h"
#include "sync_commands/apply_sql.h"
#include "sync_commands/row_write.h"

namespace velmora::sync_commands {

// What the screens still change on a locked invoice; the rest is the document that was sent.
bool editable_when_locked(std::string_view column);

// The columns of a row write that a lock fixes, with their values.
RowWrite fixed_by_lock(const RowWrite& row);

// Whether the stored invoice holds other values than these (compared as the columns store
// them: "119" equals 119.0); none when it is not here (or, with `only_locked`, not locked).
Applying<std::optional<bool>> invoice_differs(ApplyContext& ctx, const RowWrite& fixed, const std::string& uuid,
                                              bool only_locked);

// Whether an item change concerns a locked invoice: the one the stored item belongs to, or the
// one the payload names.
Applying<bool> item_of_locked_invoice(ApplyContext& ctx, const std::string& item_uuid, const std::optional<Json>& payload);

// Whether a payload of an invoice holds a lock (a `locked_at` text).
bool carries_lock(const Json& payload);

// The stamp of the lock that holds on an invoice here, as it was sent or taken in, kept (in
// sync_state) so that a snapshot carries it. `replace`: a lock that took hold over another.
Applying<void> record_lock_stamp(ApplyContext& ctx, const std::string& uuid, const HLC& stamp, bool replace);
// The key under which it is kept.
std::string lock_stamp_key(const std::string& uuid);

// Whether the lock changed the invoice; the invoice itself must be here first. A lock is final
// and no edit undoes it; of two locks made on two devices the earlier one holds everywhere. The
// lock carries the invoice as it was sent (its row, and from this build its items): where the
// lock takes hold, the invoice becomes that document again, whatever edits came before it.
Applying<std::variant<bool, ApplyOutcome>> lock_invoice(ApplyContext& ctx, const sync::protocol::SyncMessage& message);

}  // namespace velmora::sync_commands
