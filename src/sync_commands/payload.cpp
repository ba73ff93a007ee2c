/*
 * Maps a table's reference columns to the payload keys that carry their parents' uuids and back,
 * and rebuilds a received change's payload. The payload text is parsed with a depth limit, then
 * the underscore-named members of the message's additions are laid over it, replacing any member
 * of the same name.
 */
#include "sync_commands/payload.h"

namespace velmora::sync_commands {

namespace {

Result<Json> parse_payload(const std::string& text) {
  auto payload = parse_json_limited(text, kMaxRowDepth);
  if (!payload) return fail("Failed to parse payload: " + payload.error());
  return payload;
}

}  // namespace

std::string parent_uuid_key(std::string_view column) {
  std::string_view stem = column.ends_with("_id") ? column.substr(0, column.size() - 3) : column;
  return "_" + std::string(stem) + "_uuid";
}

std::string reference_column(std::string_view key, const TableShape& shape) {
  for (const auto& [column, parent] : shape.references)
    if (parent_uuid_key(column) == key) return column;
  return {};
}

Result<Json> message_payload(const SyncMessage& message) {
  auto payload = parse_payload(message.encrypted_payload);
  if (!payload) return payload;
  // A payload or additions that is not a JSON object is returned as parsed, with nothing added.
  if (payload->is_object() && message.additions.is_object()) {
    // Only this build's own members: the row's columns come from the row.
    for (const auto& [key, value] : message.additions.items())
      if (key.starts_with('_')) (*payload)[key] = value;
  }
  return payload;
}

}  // namespace velmora::sync_commands
