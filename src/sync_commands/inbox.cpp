#include "sync_commands/inbox.h"

#include <climits>

#include "crypto/identifiers.h"

namespace velmora::sync_commands {

namespace {

std::unexpected<ApplyFailure> passing(std::string text) { return std::unexpected(ApplyFailure{std::move(text), true}); }

std::int64_t clamp(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// Whether what a kept change waits for may be there now.
bool may_apply(ApplyContext& ctx, const Json& row) {
  const std::string waits_for = row["waits_for"].get<std::string>();
  if (waits_for == "clock") {
    const Json& wall = row["hlc_wall_time"];
    return wall.is_number_integer() &&
           static_cast<std::uint64_t>(wall.get<std::int64_t>()) <= ctx.now_ms() + kMaxClockLeadMs;
  }
  auto space = waits_for.find(' ');
  if (space == std::string::npos) return true;
  auto table = crypto::validate_table_name(waits_for.substr(0, space));
  if (!table) return true;  // the change itself will say what is wrong with it
  auto stmt = ctx.statements().get("SELECT 1 FROM " + crypto::quote_identifier(*table) + " WHERE uuid = ? LIMIT 1");
  if (!stmt) return true;
  auto found = query(**stmt, Json::array({waits_for.substr(space + 1)}));
  return !found || !found->empty();
}

// Whether a change of the entity at least as new has been applied since. A lock stands beside
// the edits and is never overtaken.
bool overtaken(ApplyContext& ctx, const Json& row) {
  if (row["operation"] == "lock") return false;
  auto recorded = recorded_stamp(ctx, row["entity_uuid"].get<std::string>(), row["entity_type"].get<std::string>());
  if (!recorded || !*recorded) return false;
  const Json& wall = row["hlc_wall_time"];
  const Json& logical = row["hlc_logical"];
  if (!wall.is_number_integer() || !logical.is_number_integer() || !row["hlc_node_id"].is_string()) return false;
  HLC kept{static_cast<std::uint64_t>(wall.get<std::int64_t>()), static_cast<std::uint32_t>(logical.get<std::int64_t>()),
           row["hlc_node_id"].get<std::string>()};
  return !(kept > (*recorded)->stamp);
}

}  // namespace

std::optional<std::string> engine_state(const sqlite::Database& db, std::string_view key) {
  auto rows = db.select("SELECT value FROM sync_state WHERE key = ?", Json::array({std::string(key)}));
  if (!rows || rows->empty() || !(*rows)[0]["value"].is_string()) return std::nullopt;
  return (*rows)[0]["value"].get<std::string>();
}

Result<void> set_engine_state(const sqlite::Database& db, std::string_view key, const std::string& value) {
  auto r = db.execute("INSERT OR REPLACE INTO sync_state (key, value, updated_at) VALUES (?, ?, ?)",
                      Json::array({std::string(key), value, iso_now()}));
  if (!r) return fail(r.error());
  return {};
}

Result<void> clear_engine_state(const sqlite::Database& db, std::string_view key) {
  auto r = db.execute("DELETE FROM sync_state WHERE key = ?", Json::array({std::string(key)}));
  if (!r) return fail(r.error());
  return {};
}

std::expected<void, ApplyFailure> keep_waiting(ApplyContext& ctx, const SyncMessage& message,
                                               const ApplyOutcome& waits) {
  const std::string prefix = "Failed to keep a waiting change: ";
  auto text = sync::protocol::to_json_text(message);
  if (!text) return std::unexpected(ApplyFailure{prefix + text.error(), false});
  auto stmt = ctx.statements().get(
      "INSERT INTO sync_inbox (message_id, entity_type, entity_uuid, operation, hlc_wall_time, hlc_logical, hlc_node_id, "
      "message, waits_for, reason, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (message_id) DO UPDATE SET waits_for = excluded.waits_for, reason = excluded.reason");
  if (!stmt) return passing(prefix + stmt.error());
  auto r = run(**stmt, Json::array({message.message_id, std::string(message.entity_type.table_name()),
                                    message.entity_uuid, std::string(sync::protocol::to_text(message.operation)),
                                    clamp(message.hlc.wall_time), message.hlc.logical,
                                    message.hlc.node_id, *text, waits.waits_for, waits.reason, iso_now()}));
  if (!r) return passing(prefix + r.error());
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
  if (!mark->empty()) return Assembly{std::nullopt, true};
  auto text = sync::protocol::to_json_text(part);
  if (!text) return std::unexpected(ApplyFailure{prefix + text.error(), false});
  if (auto r = run_sql("INSERT OR IGNORE INTO sync_parts (change_id, part, parts, message, received_at) VALUES (?, ?, ?, ?, ?)",
                       Json::array({*change_id, part.part, part.parts, *text, iso_now()}));
      !r)
    return std::unexpected(r.error());
  auto stored = run_sql("SELECT part, parts, message FROM sync_parts WHERE change_id = ? AND part > 0 ORDER BY part",
                        Json::array({*change_id}));
  if (!stored) return std::unexpected(stored.error());
  if (stored->size() < part.parts) return Assembly{};

  SyncMessage whole;
  for (const auto& row : *stored) {
    auto piece = sync::protocol::parse_sync_message(row["message"].get<std::string>());
    if (!piece || piece->parts != part.parts || piece->entity_uuid != part.entity_uuid ||
        piece->operation != part.operation || !(piece->entity_type == part.entity_type) || piece->hlc != part.hlc)
      return std::unexpected(ApplyFailure{"the parts of the change " + *change_id + " do not belong together", false});
    if (piece->part == 1) {
      whole = *piece;
    } else {
      whole.encrypted_payload += piece->encrypted_payload;
    }
  }
  whole.message_id = *change_id;
  whole.part = whole.parts = 0;
  if (auto r = run_sql("DELETE FROM sync_parts WHERE change_id = ?", Json::array({*change_id})); !r)
    return std::unexpected(r.error());
  if (auto r = run_sql("INSERT INTO sync_parts (change_id, part, parts, message, received_at) VALUES (?, 0, ?, '', ?)",
                       Json::array({*change_id, part.parts, iso_now()}));
      !r)
    return std::unexpected(r.error());
  return Assembly{std::move(whole), false};
}

Retried retry_waiting(ApplyContext& ctx) {
  Retried out;
  auto list = ctx.statements().get(
      "SELECT id, entity_type, entity_uuid, operation, hlc_wall_time, hlc_logical, hlc_node_id, waits_for FROM sync_inbox "
      "ORDER BY id");
  auto load = ctx.statements().get("SELECT message FROM sync_inbox WHERE id = ?");
  auto drop = ctx.statements().get("DELETE FROM sync_inbox WHERE id = ?");
  auto note = ctx.statements().get("UPDATE sync_inbox SET waits_for = ?, reason = ? WHERE id = ?");
  if (!list || !load || !drop || !note) {
    out.errors.push_back("Failed to apply message: " + (!list ? list.error() : !load ? load.error() : !drop ? drop.error() : note.error()));
    return out;
  }
  // Each round can free what waits on the changes it applied (an item's document, a document's customer).
  for (int round = 0; round < 16; ++round) {
    auto rows = query(**list, Json::array());
    if (!rows) {
      out.errors.push_back("Failed to apply message: " + rows.error());
      return out;
    }
    bool progress = false;
    for (const auto& row : *rows) {
      const Json id = row["id"];
      if (overtaken(ctx, row)) {
        (void)run(**drop, Json::array({id}));
        progress = true;
        continue;
      }
      if (!may_apply(ctx, row)) continue;
      auto stored = query(**load, Json::array({id}));
      if (!stored || stored->empty()) continue;
      auto message = sync::protocol::parse_sync_message((*stored)[0]["message"].get<std::string>());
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
      if (outcome->kind == ApplyOutcome::Applied) ++out.applied;
      (void)run(**drop, Json::array({id}));
      progress = true;
    }
    if (!progress) break;
  }
  return out;
}

std::uint32_t count_waiting(const sqlite::Database& db) {
  auto rows = db.select(
      "SELECT (SELECT COUNT(*) FROM sync_inbox) + "
      "(SELECT COUNT(DISTINCT change_id) FROM sync_parts WHERE part > 0) AS n");
  if (!rows || rows->empty() || !(*rows)[0]["n"].is_number_integer()) return 0;
  auto n = (*rows)[0]["n"].get<std::int64_t>();
  return n < 0 ? 0 : n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

}  // namespace velmora::sync_commands
