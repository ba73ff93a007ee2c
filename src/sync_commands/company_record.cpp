/*
 * Decides whether an incoming company_info record for a user beats the other records that user
 * already has here. Each rival's stamp is the newer of its change pending in the outbox and its
 * recorded stamp, or else its updated_at time. Ties are broken by the greater uuid. Only when the
 * incoming record beats every rival are the rivals deleted, and the whole removal counts as one
 * conflict.
 */
#include "sync_commands/company_record.h"

#include <optional>

#include "base/time_text.h"
#include "sync_commands/apply_sql.h"
#include "sync_commands/stamps.h"

namespace velmora::sync_commands {

namespace {

// What a record stored here competes with: the newer of its stamps queued and recorded here.
Result<HLC> company_record_stamp(ApplyContext& ctx, const std::string& uuid, const std::optional<std::string>& updated_at) {
  auto pending = pending_local_stamp(ctx, uuid, "company_info");
  if (!pending) return fail(pending.error().text);
  auto recorded = recorded_stamp(ctx, uuid, "company_info");
  if (!recorded) return fail(recorded.error());
  std::optional<HLC> best = *pending;
  // The recorded stamp replaces the pending one only when strictly greater.
  if (*recorded && (!best || (*recorded)->stamp > *best)) best = (*recorded)->stamp;
  if (best) return *best;
  // Saved here and never sent, by a build that did not queue it: as old as its last save.
  std::uint64_t at = 0;
  // A missing or unparsable updated_at gives wall time 0, so such a rival loses to any incoming
  // stamp with a later wall time.
  if (updated_at) at = time_text::parse_utc_millis(*updated_at).value_or(0);
  return HLC{at, 0, ""};
}

}  // namespace

std::expected<bool, ApplyFailure> company_record_wins(ApplyContext& ctx, std::int64_t user_id, const std::string& uuid,
                                                      const HLC& stamp) {
  const std::string prefix = "Failed to upsert entity: ";
  // "uuid IS NOT ?" also matches rows whose uuid is null; those compete with an empty uuid.
  auto others = select_cached(ctx, "SELECT uuid, updated_at FROM company_info WHERE user_id = ? AND uuid IS NOT ?",
                              Json::array({user_id, uuid}), prefix);
  if (!others) return Failure(others.error());
  for (const auto& other : *others) {
    const std::string other_uuid = other["uuid"].is_string() ? other["uuid"].get<std::string>() : std::string();
    std::optional<std::string> updated;
    if (other["updated_at"].is_string()) updated = other["updated_at"].get<std::string>();
    auto other_stamp = company_record_stamp(ctx, other_uuid, updated);
    if (!other_stamp) return db_failure(ctx, prefix + other_stamp.error());
    // With equal stamps the greater uuid wins, so every device picks the same record whichever
    // arrived first.
    const bool wins = stamp > *other_stamp || (!(*other_stamp > stamp) && uuid > other_uuid);
    // The first rival that holds ends the check; nothing has been deleted yet.
    if (!wins) return false;
  }
  if (!others->empty()) {
    auto removed = exec_cached(ctx, "DELETE FROM company_info WHERE user_id = ? AND uuid IS NOT ?",
                               Json::array({user_id, uuid}), prefix);
    if (!removed) return Failure(removed.error());
    // Ids remembered for company_info may name deleted rows, so they are dropped.
    ctx.forget_rows("company_info");
    ++ctx.conflicts;
  }
  return true;
}

}  // namespace velmora::sync_commands
