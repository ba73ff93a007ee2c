/*
 * Holds what arrives from other devices but cannot be applied yet. Changes that wait are kept in
 * sync_inbox, parts of split changes in sync_parts until all have come, and small engine values in
 * sync_state. keep_waiting and take_part store under room limits and count refusals. retry_waiting
 * re-applies kept changes each pass, expire_waiting drops those kept too long, and
 * take_dropped_report turns the drop counts into one message and clears them. A failure marked
 * passing is the database's, and the change stays; any other failure belongs to the change, which
 * is dropped.
 */
#include "sync_commands/inbox.h"

#include <chrono>
#include <climits>
#include <cstdlib>

#include "base/clock.h"
#include "base/sql_names.h"
#include "base/time_text.h"
#include "sync_commands/apply.h"
#include "sync_commands/stamps.h"

namespace velmora::sync_commands {

namespace {

// Marks the failure as the database's (passing), so retry_waiting stops and leaves the kept
// changes for a later pass.
std::unexpected<ApplyFailure> passing(std::string text) { return std::unexpected(ApplyFailure{std::move(text), true}); }

// Wall times above INT64_MAX are stored as INT64_MAX, since SQLite integers are signed 64-bit.
std::int64_t clamp(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// Whether what a kept change waits for may be there now.
bool may_apply(ApplyContext& ctx, const Json& row) {
  // waits_for is "clock", or a table and a uuid separated by one space; any other text without a
  // space lets the change be tried.
  const std::string waits_for = row["waits_for"].get<std::string>();
  if (waits_for == "clock") {
    const Json& wall = row["hlc_wall_time"];
    // A clock wait ends once the stamp is no more than kMaxClockLeadMs ahead of this clock.
    return wall.is_number_integer() &&
           static_cast<std::uint64_t>(wall.get<std::int64_t>()) <= ctx.now_ms() + kMaxClockLeadMs;
  }
  auto space = waits_for.find(' ');
  if (space == std::string::npos) return true;
  auto table = sql_names::validate_table_name(waits_for.substr(0, space));
  if (!table) return true;  // the change itself will say what is wrong with it
  auto stmt = ctx.statements().get("SELECT 1 FROM " + sql_names::quote_identifier(*table) + " WHERE uuid = ? LIMIT 1");
  if (!stmt) return true;
  auto found = query(**stmt, Json::array({waits_for.substr(space + 1)}));
  // When the statement or the query fails, this answers yes, so the change is tried and reports
  // for itself.
  return !found || !found->empty();
}

// Whether a change of the entity at least as new has been applied since. A lock stands beside
// the edits and is never overtaken.
bool overtaken(ApplyContext& ctx, const Json& row) {
  if (row["operation"] == "lock") return false;
  auto recorded = recorded_stamp(ctx, row["entity_uuid"].get<std::string>(), row["entity_type"].get<std::string>());
  // With no recorded stamp, or when reading it fails, the kept change is not overtaken.
  if (!recorded || !*recorded) return false;
  const Json& wall = row["hlc_wall_time"];
  const Json& logical = row["hlc_logical"];
  // A row with malformed stamp columns is never treated as overtaken.
  if (!wall.is_number_integer() || !logical.is_number_integer() || !row["hlc_node_id"].is_string()) return false;
  HLC kept{static_cast<std::uint64_t>(wall.get<std::int64_t>()), static_cast<std::uint32_t>(logical.get<std::int64_t>()),
           row["hlc_node_id"].get<std::string>()};
  // An equal recorded stamp also overtakes the kept change.
  return !(kept > (*recorded)->stamp);
}

// ISO 8601 UTC with milliseconds, as received_at holds it, `ms` before now.
std::string iso_before(std::int64_t ms) {
  return time_text::iso_millis(clock::now() - std::chrono::milliseconds(ms));
}

// Adds to one of the counts the status reports.
void count_dropped(ApplyContext& ctx, std::string_view key, std::int64_t n) {
  if (n <= 0) return;
  // Adds n to the integer held as text, or starts the key at n.
  auto stmt = ctx.statements().get(
      "INSERT INTO sync_state (key, value, updated_at) VALUES (?1, ?2, ?3) ON CONFLICT (key) DO UPDATE SET "
      "value = CAST(CAST(value AS INTEGER) + ?2 AS TEXT), updated_at = ?3");
  if (stmt) (void)run(**stmt, Json::array({std::string(key), std::to_string(n), time_text::iso_millis_now()}));
}

// Counts the refusal, and fails with passing false, so the change is dropped rather than retried.
std::unexpected<ApplyFailure> refused_for_room(ApplyContext& ctx, std::string text) {
  count_dropped(ctx, "dropped_refused", 1);
  return std::unexpected(ApplyFailure{std::move(text), false});
}

// The entries and message bytes of a table's kept changes (parts: of their incomplete changes).
std::expected<ApplyContext::Tally, ApplyFailure> tally_of(ApplyContext& ctx, bool parts,
                                                          std::optional<ApplyContext::Tally>& kept) {
  // The tally is reused only while the context remembers; elsewhere a reset makes the next call
  // count again.
  if (ctx.remembering() && kept) return *kept;
  // Parts are counted by distinct change, over the real parts only: part 0 rows are the marks of
  // assembled changes.
  auto stmt = ctx.statements().get(
      parts ? "SELECT COUNT(DISTINCT change_id) AS n, COALESCE(SUM(length(CAST(message AS BLOB))), 0) AS bytes "
              "FROM sync_parts WHERE part > 0"
            : "SELECT COUNT(*) AS n, COALESCE(SUM(length(CAST(message AS BLOB))), 0) AS bytes FROM sync_inbox");
  if (!stmt) return passing("Failed to count the kept changes: " + stmt.error());
  auto rows = query(**stmt, Json::array());
  if (!rows || rows->empty()) return passing("Failed to count the kept changes: " + (rows ? std::string("no row") : rows.error()));
  ApplyContext::Tally t{(*rows)[0]["n"].get<std::int64_t>(), (*rows)[0]["bytes"].get<std::int64_t>()};
  if (ctx.remembering()) kept = t;
  return t;
}

}  // namespace

// A missing key, a failed read or a value that is not text all give nullopt.
std::optional<std::string> engine_state(const sqlite::Database& db, std::string_view key) {
  auto rows = db.select("SELECT value FROM sync_state WHERE key = ?", Json::array({std::string(key)}));
  if (!rows || rows->empty() || !(*rows)[0]["value"].is_string()) return std::nullopt;
  return (*rows)[0]["value"].get<std::string>();
}

// INSERT OR REPLACE overwrites any earlier value of the key and its update time.
Result<void> set_engine_state(const sqlite::Database& db, std::string_view key, const std::string& value) {
  auto r = db.execute("INSERT OR REPLACE INTO sync_state (key, value, updated_at) VALUES (?, ?, ?)",
                      Json::array({std::string(key), value, time_text::iso_millis_now()}));
  if (!r) return fail(r.error());
  return {};
}

Result<void> clear_engine_state(const sqlite::Database& db, std::string_view key) {
  auto r = db.execute("DELETE FROM sync_state WHERE key = ?", Json::array({std::string(key)}));
  if (!r) return fail(r.error());
  return {};
}

// The same message_id kept again skips the room check and only updates waits_for and reason. Its
// message and received_at stay, so its age counts from its first arrival.
std::expected<void, ApplyFailure> keep_waiting(ApplyContext& ctx, const SyncMessage& message,
                                               const ApplyOutcome& waits) {
  const std::string prefix = "Failed to keep a waiting change: ";
  auto text = sync::protocol::to_json_text(message);
  if (!text) return std::unexpected(ApplyFailure{prefix + text.error(), false});
  auto known = ctx.statements().get("SELECT 1 FROM sync_inbox WHERE message_id = ?");
  if (!known) return passing(prefix + known.error());
  auto again = query(**known, Json::array({message.message_id}));
  if (!again) return passing(prefix + again.error());
  const auto size = static_cast<std::int64_t>(text->size());
  if (again->empty()) {
    auto tally = tally_of(ctx, false, ctx.waiting_tally);
    if (!tally) return std::unexpected(tally.error());
    // A new change is refused when the entry count is already at kMaxWaitingChanges, or when its
    // bytes would take the total over kMaxWaitingBytes.
    if (tally->entries >= kMaxWaitingChanges || tally->bytes + size > kMaxWaitingBytes)
      return refused_for_room(ctx, "Too many changes wait to be applied (at most " + std::to_string(kMaxWaitingChanges) +
                                       " changes, " + std::to_string(kMaxWaitingBytes / (1024 * 1024)) +
                                       " MiB): the change " + message.message_id + " is dropped");
  }
  auto stmt = ctx.statements().get(
      "INSERT INTO sync_inbox (message_id, entity_type, entity_uuid, operation, hlc_wall_time, hlc_logical, hlc_node_id, "
      "message, waits_for, reason, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (message_id) DO UPDATE SET waits_for = excluded.waits_for, reason = excluded.reason");
  if (!stmt) return passing(prefix + stmt.error());
  auto r = run(**stmt, Json::array({message.message_id, std::string(message.entity_type.table_name()),
                                    message.entity_uuid, std::string(sync::protocol::to_text(message.operation)),
                                    clamp(message.hlc.wall_time), message.hlc.logical,
                                    message.hlc.node_id, *text, waits.waits_for, waits.reason,
                                    time_text::iso_millis_now()}));
  if (!r) return passing(prefix + r.error());
  // Only a new row adds to a remembered tally.
  if (again->empty() && ctx.waiting_tally) {
    ++ctx.waiting_tally->entries;
    ctx.waiting_tally->bytes += size;
  }
  return {};
}

// Deletes the other changes of the same entity and node that wait for the clock, but not locks and
// not this message itself. A lock message removes nothing.
std::expected<void, ApplyFailure> supersede_held(ApplyContext& ctx, const SyncMessage& message) {
  if (message.operation == sync::protocol::SyncOperation::Lock) return {};
  auto stmt = ctx.statements().get(
      "DELETE FROM sync_inbox WHERE waits_for = 'clock' AND hlc_node_id = ? AND entity_type = ? AND entity_uuid = ? "
      "AND operation <> 'lock' AND message_id <> ?");
  if (!stmt) return passing("Failed to keep a waiting change: " + stmt.error());
  auto r = run(**stmt, Json::array({message.hlc.node_id, std::string(message.entity_type.table_name()),
                                    message.entity_uuid, message.message_id}));
  if (!r) return passing("Failed to keep a waiting change: " + r.error());
  // Removed rows make the remembered tally stale, so it is reset.
  if (r->rows_affected > 0) ctx.waiting_tally.reset();
  return {};
}

std::expected<Assembly, ApplyFailure> take_part(ApplyContext& ctx, const SyncMessage& part) {
  const std::string prefix = "Failed to keep a part of a change: ";
  auto change_id = sync::protocol::change_id_of(part);
  if (!change_id) return std::unexpected(ApplyFailure{"the part " + part.message_id + " names no change", false});
  auto run_sql = [&](const std::string& sql, const Json& values) -> std::expected<Json, ApplyFailure> {
    auto stmt = ctx.statements().get(sql);
    if (!stmt) return passing(prefix + stmt.error());
    auto rows = query(**stmt, values);
    if (!rows) return passing(prefix + rows.error());
    return std::move(*rows);
  };
  auto mark = run_sql("SELECT 1 FROM sync_parts WHERE change_id = ? AND part = 0", Json::array({*change_id}));
  if (!mark) return std::unexpected(mark.error());
  // A part 0 row marks a change that was already assembled, so a copy of one of its parts arriving
  // later is reported as a repeat and not kept.
  if (!mark->empty()) return Assembly{std::nullopt, true};
  auto text = sync::protocol::to_json_text(part);
  if (!text) return std::unexpected(ApplyFailure{prefix + text.error(), false});
  auto kept = run_sql("SELECT part FROM sync_parts WHERE change_id = ? AND part > 0", Json::array({*change_id}));
  if (!kept) return std::unexpected(kept.error());
  bool repeat = false;
  // A part number already stored is a repeat: it is neither counted nor stored again.
  for (const auto& row : *kept) repeat = repeat || row["part"] == part.part;
  const auto size = static_cast<std::int64_t>(text->size());
  if (!repeat) {
    auto tally = tally_of(ctx, true, ctx.parts_tally);
    if (!tally) return std::unexpected(tally.error());
    // A change with no part kept yet is refused at kMaxIncompleteChanges; any new part is refused
    // when it would take the bytes over kMaxPartBytes.
    if ((kept->empty() && tally->entries >= kMaxIncompleteChanges) || tally->bytes + size > kMaxPartBytes)
      return refused_for_room(ctx, "Too many parts of changes wait for the rest (at most " +
                                       std::to_string(kMaxIncompleteChanges) + " changes, " +
                                       std::to_string(kMaxPartBytes / (1024 * 1024)) + " MiB): the part " +
                                       part.message_id + " is dropped");
    if (auto r = run_sql("INSERT OR IGNORE INTO sync_parts (change_id, part, parts, message, received_at) VALUES (?, ?, ?, ?, ?)",
                         Json::array({*change_id, part.part, part.parts, *text, time_text::iso_millis_now()}));
        !r)
      return std::unexpected(r.error());
    if (ctx.parts_tally) {
      ctx.parts_tally->entries += kept->empty() ? 1 : 0;
      ctx.parts_tally->bytes += size;
    }
  }
  // Complete once the stored parts plus this new one reach `parts`. With parts 3, two stored and
  // this one new, 2 + 1 = 3, so the change is assembled.
  if (kept->size() + (repeat ? 0 : 1) < part.parts) return Assembly{};
  auto stored = run_sql("SELECT part, parts, message FROM sync_parts WHERE change_id = ? AND part > 0 ORDER BY part",
                        Json::array({*change_id}));
  if (!stored) return std::unexpected(stored.error());
  // Counted again from the table, so an ignored insert cannot assemble an incomplete change.
  if (stored->size() < part.parts) return Assembly{};
  ctx.parts_tally.reset();  // counted again when needed: the change's parts go now

  std::vector<SyncMessage> pieces;
  for (const auto& row : *stored) {
    auto piece = sync::protocol::parse_sync_message(row["message"].get<std::string>());
    if (!piece) return std::unexpected(ApplyFailure{"the parts of the change " + *change_id + " do not belong together", false});
    pieces.push_back(std::move(*piece));
  }
  auto joined = sync::protocol::join_parts(pieces);
  // Parts that make no change go all the same; their mark keeps a part sent again out.
  if (auto r = run_sql("DELETE FROM sync_parts WHERE change_id = ?", Json::array({*change_id})); !r)
    return std::unexpected(r.error());
  // The mark is written before the join result is checked, so a failed join also leaves its mark.
  if (auto r = run_sql("INSERT INTO sync_parts (change_id, part, parts, message, received_at) VALUES (?, 0, ?, '', ?)",
                       Json::array({*change_id, part.parts, time_text::iso_millis_now()}));
      !r)
    return std::unexpected(r.error());
  if (!joined) return std::unexpected(ApplyFailure{joined.error(), false});
  return Assembly{std::move(*joined), false};
}

// Works through sync_inbox in id order for up to 16 rounds, rereading all rows each round. A round
// stops the loop when it neither dropped nor applied anything; a change that still waits only gets
// its waits_for and reason updated, which does not count as progress.
Retried retry_waiting(ApplyContext& ctx) {
  Retried out;
  auto list = ctx.statements().get(
      "SELECT id, entity_type, entity_uuid, operation, hlc_wall_time, hlc_logical, hlc_node_id, waits_for FROM sync_inbox "
      "ORDER BY id");
  auto load = ctx.statements().get("SELECT message FROM sync_inbox WHERE id = ?");
  auto drop = ctx.statements().get("DELETE FROM sync_inbox WHERE id = ?");
  auto note = ctx.statements().get("UPDATE sync_inbox SET waits_for = ?, reason = ? WHERE id = ?");
  // Prepare failures are reported once, and nothing is retried.
  if (!list || !load || !drop || !note) {
    out.errors.push_back("Failed to apply message: " + (!list ? list.error() : !load ? load.error() : !drop ? drop.error() : note.error()));
    return out;
  }
  // Each round can free what waits on the changes it applied (an item's document, a document's customer).
  for (int round = 0; round < 16; ++round) {
    // If a document's row has a lower id than its customer's, the document waits in round 1 while
    // the customer applies, and applies in round 2.
    auto rows = query(**list, Json::array());
    if (!rows) {
      out.errors.push_back("Failed to apply message: " + rows.error());
      return out;
    }
    bool progress = false;
    for (const auto& row : *rows) {
      const Json id = row["id"];
      // Changes overtaken by a newer one are dropped before being checked or applied.
      if (overtaken(ctx, row)) {
        (void)run(**drop, Json::array({id}));
        progress = true;
        continue;
      }
      if (!may_apply(ctx, row)) continue;
      auto stored = query(**load, Json::array({id}));
      if (!stored || stored->empty()) continue;
      auto message = sync::protocol::parse_sync_message((*stored)[0]["message"].get<std::string>());
      // A stored message that no longer parses is reported and dropped.
      if (!message) {
        out.errors.push_back("Failed to apply message: " + message.error());
        (void)run(**drop, Json::array({id}));
        continue;
      }
      auto outcome = apply_sync_message(ctx, *message);
      if (!outcome) {
        out.errors.push_back("Failed to apply message: " + outcome.error().text);
        if (outcome.error().passing) return out;  // the database fails: the changes stay for a later pass
        (void)run(**drop, Json::array({id}));
        continue;
      }
      if (outcome->kind == ApplyOutcome::Waits) {
        (void)run(**note, Json::array({outcome->waits_for, outcome->reason, id}));
        continue;
      }
      // Outcomes other than Waits all remove the row, but only Applied counts.
      if (outcome->kind == ApplyOutcome::Applied) ++out.applied;
      (void)run(**drop, Json::array({id}));
      progress = true;
    }
    if (!progress) break;
  }
  return out;
}

// Drops kept changes older than kWaitingMaxAgeMs and incomplete changes whose first part is older
// than kPartsMaxAgeMs, comparing received_at as text in the same ISO form. Only these two counts
// are reported. Part 0 marks expire on their own after kPartMarkMaxAgeMs and are not counted.
void expire_waiting(ApplyContext& ctx) {
  auto drop = [&](const std::string& sql, const std::string& before) -> std::int64_t {
    auto stmt = ctx.statements().get(sql);
    if (!stmt) return 0;
    auto r = run(**stmt, Json::array({before}));
    return r ? static_cast<std::int64_t>(r->rows_affected) : 0;
  };
  const std::int64_t waiting = drop("DELETE FROM sync_inbox WHERE received_at < ?", iso_before(kWaitingMaxAgeMs));
  // A change whose first part came too long ago: what of it is here goes, and it counts once.
  std::int64_t changes = 0;
  if (auto stmt = ctx.statements().get(
          "SELECT COUNT(*) AS n FROM (SELECT change_id FROM sync_parts WHERE part > 0 GROUP BY change_id "
          "HAVING MIN(received_at) < ?)")) {
    auto rows = query(**stmt, Json::array({iso_before(kPartsMaxAgeMs)}));
    if (rows && !rows->empty()) changes = (*rows)[0]["n"].get<std::int64_t>();
  }
  if (changes > 0)
    drop("DELETE FROM sync_parts WHERE part > 0 AND change_id IN (SELECT change_id FROM sync_parts WHERE part > 0 "
         "GROUP BY change_id HAVING MIN(received_at) < ?)",
         iso_before(kPartsMaxAgeMs));
  drop("DELETE FROM sync_parts WHERE part = 0 AND received_at < ?", iso_before(kPartMarkMaxAgeMs));
  // Dropped rows make the remembered tallies stale.
  if (waiting > 0 || changes > 0) {
    ctx.waiting_tally.reset();
    ctx.parts_tally.reset();
  }
  count_dropped(ctx, "dropped_waiting", waiting);
  count_dropped(ctx, "dropped_parts", changes);
}

// Reports each count only when it is above 0. A value that is not a number reads as 0 through
// strtoll. The day counts in the text are the ages divided by 86,400,000 with the remainder
// dropped. All three keys are cleared afterwards, so each drop is reported once.
std::optional<std::string> take_dropped_report(const sqlite::Database& db) {
  auto count = [&](std::string_view key) -> std::int64_t {
    auto v = engine_state(db, key);
    return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
  };
  const std::int64_t waiting = count("dropped_waiting"), parts = count("dropped_parts"), refused = count("dropped_refused");
  if (waiting <= 0 && parts <= 0 && refused <= 0) return std::nullopt;
  std::vector<std::string> said;
  if (waiting > 0)
    said.push_back(std::to_string(waiting) + " waited longer than " + std::to_string(kWaitingMaxAgeMs / 86400000) +
                   " days for what they need");
  if (parts > 0)
    said.push_back(std::to_string(parts) + " came in parts that did not all arrive within " +
                   std::to_string(kPartsMaxAgeMs / 86400000) + " days");
  if (refused > 0) said.push_back(std::to_string(refused) + " found no room among the changes that wait");
  std::string text = "Changes of other devices were dropped without being applied: ";
  for (std::size_t i = 0; i < said.size(); ++i) text += (i ? "; " : "") + said[i];
  text += ". Import a snapshot from another device to get them.";
  for (auto key : {"dropped_waiting", "dropped_parts", "dropped_refused"}) (void)clear_engine_state(db, key);
  return text;
}

// Changes that wait plus incomplete changes, clamped to the uint32 range; a failed read gives 0.
std::uint32_t count_waiting(const sqlite::Database& db) {
  auto rows = db.select(
      "SELECT (SELECT COUNT(*) FROM sync_inbox) + "
      "(SELECT COUNT(DISTINCT change_id) FROM sync_parts WHERE part > 0) AS n");
  if (!rows || rows->empty() || !(*rows)[0]["n"].is_number_integer()) return 0;
  auto n = (*rows)[0]["n"].get<std::int64_t>();
  return n < 0 ? 0 : n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

}  // namespace velmora::sync_commands
