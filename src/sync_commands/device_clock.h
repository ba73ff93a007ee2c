#pragma once
// This device's hybrid logical clock, and what it knows of the clocks of the group's devices.
//
// A change is stamped above every stamp its device had seen when the change was made: the
// changes of others it took in (applied, or kept to wait for a row) and its own. So an edit made
// after seeing another device's change wins over it whatever the two clocks read. What was seen
// is kept with the time, on this device's clock, that a pass saw it, one rise per pass: an edit
// made before that pass is not stamped above what the pass brought, and two edits that never saw
// each other still go by their clocks.
//
// A stamp further ahead of this device's clock than kMaxClockLeadMs is a broken clock's: it moves
// nothing here, and its change waits until the clock has caught up. The clocks of the devices are
// judged against the server's, which stores every message with its own time: a message carries
// its sender's clock of when it was sent (`sent_at` among the additions), and this device's own
// messages come back through its consumer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "sync/hlc.h"
#include "sync_commands/apply_context.h"

namespace velmora::sync_commands {

using sync::hlc::HLC;

// Notes a stamp this device has seen, for the rise the pass saves; a broken clock's is left out.
void note_seen(ApplyContext& ctx, const HLC& stamp);
// Keeps what the pass saw above the last rise (inside the pass's transaction), and forgets the
// rises that no change still to be sent can need.
Result<void> save_seen(ApplyContext& ctx);
// The highest stamp this device had seen at `made_at_ms` (its clock), as wall time and count.
std::optional<HLC> seen_before(ApplyContext& ctx, std::uint64_t made_at_ms);

// `stamp` raised to the smallest stamp of `node_id` above `floor` by wall time and count, when
// it is not above already.
HLC raised_above(HLC stamp, const std::optional<HLC>& floor, const std::string& node_id);

// How far a device's clock runs ahead of the server's (behind when negative), in milliseconds, by
// device id; this device's own under its own id. Kept in sync_state, updated by every pass.
using ClockLeads = std::map<std::string, std::int64_t>;
ClockLeads clock_leads(const sqlite::Database& db);
Result<void> save_clock_leads(const sqlite::Database& db, const ClockLeads& leads);

// "about 3 hours", "about 2 days": how much a clock is off, in words.
std::string about(std::uint64_t ms);

}  // namespace velmora::sync_commands
