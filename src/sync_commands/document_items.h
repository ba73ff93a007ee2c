#pragma once
// A document's items, which travel with the version of the document they belong to.
#include <cstdint>

#include "base/json.h"
#include "sync_commands/apply_context.h"
#include "sync_commands/apply_sql.h"
#include "sync_commands/documents.h"

namespace velmora::sync_commands {

// Whether an item change is marked as carried by its document.
bool carried_by_document(const Json& payload);

// The items a payload carries, checked before anything is written; null when it carries none.
Applying<const Json*> carried_items(const Json& payload);

// A document's items as one version carries them: those written, every other item of the
// document removed.
Applying<ApplyOutcome> write_items(ApplyContext& ctx, const DocumentKind& kind, std::int64_t id, const Json& items);

}  // namespace velmora::sync_commands
