#pragma once
// The company record: one per user on every device.
#include <cstdint>
#include <expected>
#include <string>

#include "sync/hlc.h"
#include "sync_commands/apply_context.h"
#include "sync_commands/apply_outcome.h"

namespace velmora::sync_commands {

// One company record per user: of the user's records the one saved last (by stamp: the one
// recorded or still queued here, else its last save time) is kept on every device. Answers
// whether the record `uuid` with `stamp` is it; when it is, the user's other records are removed.
std::expected<bool, ApplyFailure> company_record_wins(ApplyContext& ctx, std::int64_t user_id, const std::string& uuid,
                                                      const sync::hlc::HLC& stamp);

}  // namespace velmora::sync_commands
