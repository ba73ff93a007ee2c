/*
 * Reads and writes the items a document's version carries in its payload. carried_items checks the
 * whole list before anything is written. write_items then writes each item through row_write and
 * write_row, tied to the document's id through the kind's parent column, and finally deletes that
 * document's items the version did not name.
 */
#include "sync_commands/document_items.h"

#include <string>
#include <variant>

#include "sync_commands/payload.h"
#include "sync_commands/row_write.h"

namespace velmora::sync_commands {

// Only a JSON true marks the item as carried; a missing key or any other type counts as false.
bool carried_by_document(const Json& payload) {
  auto it = payload.find(kInDocumentKey);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// nullptr means the payload has no items field. An empty list is returned as a list, so
// write_items then removes every item of the document.
Applying<const Json*> carried_items(const Json& payload) {
  auto it = payload.find(kItemsKey);
  if (it == payload.end()) return nullptr;
  if (!it->is_array()) return refused("Payload field " + std::string(kItemsKey) + " is not a list");
  for (const auto& item : *it) {
    if (!item.is_object() || !item.contains("uuid") || !item["uuid"].is_string())
      return refused("Payload field " + std::string(kItemsKey) + " holds an item without a uuid");
  }
  return &*it;
}

// Expects items already checked by carried_items: each uuid is read without a check. When an item
// has to wait, its outcome is returned at once. Items written before it stay, and no item is
// deleted.
Applying<ApplyOutcome> write_items(ApplyContext& ctx, const DocumentKind& kind, std::int64_t id, const Json& items) {
  const std::string item_table(kind.item_table);
  Json kept = Json::array();
  for (const auto& item : items) {
    const std::string uuid = item["uuid"].get<std::string>();
    auto item_row = row_write(ctx, item_table, item, uuid, {{std::string(kind.parent_column), id}});
    if (!item_row) return Failure(item_row.error());
    if (auto* waits = std::get_if<ApplyOutcome>(&*item_row)) return *waits;
    if (auto written = write_row(ctx, item_table, std::get<RowWrite>(*item_row), uuid); !written)
      return Failure(written.error());
    kept.push_back(uuid);
  }
  ctx.forget_rows(item_table);
  // Removes the items without a uuid and those whose uuid is not in kept, which is passed as JSON
  // text and read through json_each. Kept ["a","b"] against items a, b, c and one without a uuid
  // removes c and the uuid-less one.
  auto removed = exec_cached(ctx,
                             "DELETE FROM " + q(item_table) + " WHERE " + q(kind.parent_column) +
                                 " = ? AND (uuid IS NULL OR uuid NOT IN (SELECT value FROM json_each(?)))",
                             Json::array({id, kept.dump()}), "Failed to upsert entity: ");
  if (!removed) return Failure(removed.error());
  return ApplyOutcome{};
}

}  // namespace velmora::sync_commands
