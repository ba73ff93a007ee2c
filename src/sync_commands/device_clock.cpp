/*
 * Keeps the clock rises: a JSON list of [seen_at_ms, wall, logical] kept under the "clock" key of
 * sync_state and loaded once per ApplyContext into ctx.clock_rises. During a pass, note_seen keeps
 * the highest stamp met in ctx.seen_in_pass. save_seen, called inside the pass's transaction,
 * appends that stamp as a rise when it tops the last rise, then trims rises no pending outbox
 * change can need. seen_before and raised_above use the list to stamp a change above what had been
 * seen when it was made. Clock leads per device, under "clock_leads", and duration wording sit
 * beside them.
 */
#include "sync_commands/device_clock.h"

#include <algorithm>
#include <climits>

#include "sync_commands/inbox.h"
#include "sync_commands/stamps.h"

namespace velmora::sync_commands {

namespace {

// The rises are few (one per pass that saw something higher, kept while a change made before it
// waits to be sent); beyond this many the oldest go, and a change made before all of them is
// stamped by what it meets of its own entity alone.
constexpr std::size_t kMaxRises = 1024;

// Compares by wall time, then by count; the node id plays no part.
bool above(std::uint64_t wall, std::uint32_t logical, const ApplyContext::ClockRise& r) {
  return wall > r.wall || (wall == r.wall && logical > r.logical);
}

// The rises are loaded at most once per context. The slot is filled before reading, so a missing
// or unreadable value leaves an empty list that is not read again.
std::vector<ApplyContext::ClockRise>& loaded_rises(ApplyContext& ctx) {
  if (ctx.clock_rises) return *ctx.clock_rises;
  ctx.clock_rises.emplace();
  auto text = engine_state(ctx.db(), "clock");
  Json list = text ? Json::parse(*text, nullptr, false) : Json();
  if (list.is_array()) {
    for (const auto& r : list) {
      // Malformed entries, and counts that do not fit 32 bits, are skipped one by one; the rest of
      // the list still loads.
      if (!r.is_array() || r.size() != 3 || !r[0].is_number_unsigned() || !r[1].is_number_unsigned() ||
          !r[2].is_number_unsigned() || r[2].get<std::uint64_t>() > UINT32_MAX)
        continue;
      ctx.clock_rises->push_back({r[0].get<std::uint64_t>(), r[1].get<std::uint64_t>(), r[2].get<std::uint32_t>()});
    }
  }
  return *ctx.clock_rises;
}

}  // namespace

void note_seen(ApplyContext& ctx, const HLC& stamp) {
  // A stamp more than kMaxClockLeadMs ahead of this clock is ignored.
  if (stamp.wall_time > ctx.now_ms() + kMaxClockLeadMs) return;
  auto& seen = ctx.seen_in_pass;
  // Only the highest stamp of the pass is kept, and its node id is dropped.
  if (!seen || stamp.wall_time > seen->wall_time || (stamp.wall_time == seen->wall_time && stamp.logical > seen->logical))
    seen = HLC{stamp.wall_time, stamp.logical, {}};
}

Result<void> save_seen(ApplyContext& ctx) {
  auto& rises = loaded_rises(ctx);
  bool changed = false;
  // A rise is added only when strictly above the last one, so the list rises in stamp order.
  if (ctx.seen_in_pass &&
      (rises.empty() || above(ctx.seen_in_pass->wall_time, ctx.seen_in_pass->logical, rises.back()))) {
    // seen_at_ms never goes below the previous rise's, even when the clock steps back. If the last
    // rise was seen at 5000 and now reads 4800, the new one is stored at 5000. seen_before relies
    // on this order for its binary search.
    rises.push_back({std::max(ctx.now_ms(), rises.empty() ? 0 : rises.back().seen_at_ms), ctx.seen_in_pass->wall_time,
                     ctx.seen_in_pass->logical});
    changed = true;
  }
  ctx.seen_in_pass.reset();
  // A change still to be sent was made at or after the oldest outbox row; it needs the last rise
  // before that and every one after.
  std::uint64_t oldest = UINT64_MAX;
  // The oldest outbox row by creation supplies the wall time; a negative value counts as 0. With
  // no outbox row, oldest stays UINT64_MAX and every rise but the last can go.
  if (auto rows = ctx.db().select("SELECT hlc_wall_time AS t FROM sync_outbox ORDER BY created_at, id LIMIT 1");
      rows && !rows->empty() && (*rows)[0]["t"].is_number_integer())
    oldest = static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*rows)[0]["t"].get<std::int64_t>()));
  std::size_t keep_from = 0;
  while (keep_from + 1 < rises.size() && rises[keep_from + 1].seen_at_ms <= oldest) ++keep_from;
  // Whatever the outbox needs, no more than the newest kMaxRises stay.
  if (rises.size() - keep_from > kMaxRises) keep_from = rises.size() - kMaxRises;
  if (keep_from > 0) {
    rises.erase(rises.begin(), rises.begin() + static_cast<std::ptrdiff_t>(keep_from));
    changed = true;
  }
  // Nothing is written when no rise was added or removed.
  if (!changed) return {};
  Json list = Json::array();
  for (const auto& r : rises) list.push_back(Json::array({r.seen_at_ms, r.wall, r.logical}));
  return set_engine_state(ctx.db(), "clock", list.dump());
}

std::optional<HLC> seen_before(ApplyContext& ctx, std::uint64_t made_at_ms) {
  const auto& rises = loaded_rises(ctx);
  // upper_bound finds the first rise seen after made_at_ms, and the one before it is the rise in
  // effect. With rises seen at 100 and 200, made_at 150 gives the rise at 100, and made_at 50
  // gives nullopt.
  auto after = std::upper_bound(rises.begin(), rises.end(), made_at_ms,
                                [](std::uint64_t t, const ApplyContext::ClockRise& r) { return t < r.seen_at_ms; });
  if (after == rises.begin()) return std::nullopt;
  --after;
  return HLC{after->wall, after->logical, {}};
}

// A stamp equal to the floor is raised as well: only one strictly above it is returned as it is.
HLC raised_above(HLC stamp, const std::optional<HLC>& floor, const std::string& node_id) {
  if (!floor) return stamp;
  if (stamp.wall_time > floor->wall_time || (stamp.wall_time == floor->wall_time && stamp.logical > floor->logical))
    return stamp;
  return floor->next(node_id);
}

ClockLeads clock_leads(const sqlite::Database& db) {
  ClockLeads out;
  auto text = engine_state(db, "clock_leads");
  Json all = text ? Json::parse(*text, nullptr, false) : Json();
  // Unreadable or non-object state gives an empty map, and each entry that is not an integer is
  // skipped.
  if (!all.is_object()) return out;
  for (const auto& [device, lead] : all.items())
    if (lead.is_number_integer()) out[device] = lead.get<std::int64_t>();
  return out;
}

// The whole map is rewritten, so a device left out of `leads` loses its stored lead.
Result<void> save_clock_leads(const sqlite::Database& db, const ClockLeads& leads) {
  Json all = Json::object();
  for (const auto& [device, lead] : leads) all[device] = lead;
  return set_engine_state(db, "clock_leads", all.dump());
}

// Rounds to the nearest unit, and the unit grows at 90 s, 90 min and 36 h. 89,600 ms gives (89,600
// + 500) / 1000 = 90, "about 90 seconds"; 3,000,000 ms gives (3,000,000 + 30,000) / 60,000 = 50,
// "about 50 minutes". Under 500 ms gives "about 0 seconds"; only n == 1 drops the plural s.
std::string about(std::uint64_t ms) {
  auto say = [](std::uint64_t n, const char* unit) {
    return "about " + std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  const std::uint64_t minute = 60'000, hour = 60 * minute, day = 24 * hour;
  if (ms < 90'000) return say((ms + 500) / 1000, "second");
  if (ms < 90 * minute) return say((ms + minute / 2) / minute, "minute");
  if (ms < 36 * hour) return say((ms + hour / 2) / hour, "hour");
  return say((ms + day / 2) / day, "day");
}

}  // namespace velmora::sync_commands
