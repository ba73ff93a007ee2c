#pragma once
// Changes of other devices that arrived before they could be applied: a row they need is not
// here yet (or was deleted here), or their stamp lies ahead of this device's clock. They are kept
// in the database (sync_inbox and sync_parts, which the migrations make), so that their messages
// can be acknowledged, and tried again on later passes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "sync/protocol.h"
#include "sync_commands/apply_context.h"
#include "sync_commands/apply_outcome.h"

namespace velmora::sync_commands {

using sync::protocol::SyncMessage;

// What the engine keeps of the server's stream between passes and runs: "stream" (the creation
// time of the stream it consumes), "cursor" (the last stream sequence it settled) and
// "history_missed" (why changes it never saw are gone; cleared by a snapshot import).
std::optional<std::string> engine_state(const sqlite::Database& db, std::string_view key);
Result<void> set_engine_state(const sqlite::Database& db, std::string_view key, const std::string& value);
Result<void> clear_engine_state(const sqlite::Database& db, std::string_view key);

// Bounds of what waits here. A change beyond them is refused (acknowledged and reported, as one
// that can never be applied); an entry older than its age is dropped. Both are reported once by
// the status command. A change in parts is bounded by what a sender sends in parts at most.
inline constexpr std::int64_t kMaxWaitingChanges = 10000;
inline constexpr std::int64_t kMaxWaitingBytes = 32ll * 1024 * 1024;
inline constexpr std::int64_t kMaxIncompleteChanges = 64;
inline constexpr std::int64_t kMaxPartBytes = 64ll * 1024 * 1024;
inline constexpr std::int64_t kWaitingMaxAgeMs = 30ll * 24 * 3600 * 1000;
inline constexpr std::int64_t kPartsMaxAgeMs = 7ll * 24 * 3600 * 1000;
// The mark of an assembled change outlives every copy of its parts the server still holds.
inline constexpr std::int64_t kPartMarkMaxAgeMs = 31ll * 24 * 3600 * 1000;

// Keeps a change until it can be applied; the same message kept twice is kept once.
std::expected<void, ApplyFailure> keep_waiting(ApplyContext& ctx, const SyncMessage& message,
                                               const ApplyOutcome& waits);

// A change stands for the changes of the same entity that its device sent before it and that wait
// for the clock: the device holds the later one whatever their stamps (its clock was set right in
// between), and an earlier one must not come in over it once the clock reaches its stamp.
std::expected<void, ApplyFailure> supersede_held(ApplyContext& ctx, const SyncMessage& message);

// The parts of a change sent in pieces: the whole change once its last part is here (its parts
// then go; a mark stays, so that a part sent again is dropped), else nothing yet.
struct Assembly {
  std::optional<SyncMessage> whole;
  bool seen_before = false;  // the change was assembled already: this part is a repeat
};
std::expected<Assembly, ApplyFailure> take_part(ApplyContext& ctx, const SyncMessage& part);

struct Retried {
  std::uint32_t applied = 0;
  std::vector<std::string> errors;
};
// Tries again every kept change whose wait may be over, until a round brings nothing new; drops
// those that a newer change of their entity has overtaken.
Retried retry_waiting(ApplyContext& ctx);

// Drops the waiting changes and incomplete parts past their age, and old marks; counts them for
// the status report.
void expire_waiting(ApplyContext& ctx);

// What was dropped or refused since the status last said so, in words, and forgets it; none when
// nothing was.
std::optional<std::string> take_dropped_report(const sqlite::Database& db);

// How many changes wait; 0 when nothing can be read.
std::uint32_t count_waiting(const sqlite::Database& db);

}  // namespace velmora::sync_commands
