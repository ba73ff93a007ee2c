#include "sync_commands/outgoing.h"

#include <string>
#include <utility>
#include <vector>

#include "base/sql_names.h"
#include "sync_commands/documents.h"
#include "sync_commands/payload.h"

namespace velmora::sync_commands {

using sync::protocol::SyncOperation;

namespace {

std::string q(std::string_view identifier) { return sql_names::quote_identifier(identifier); }

using Members = std::vector<std::pair<std::string, Json>>;

// The uuid of each parent the row references, under its parent uuid key, unless the row carries
// that key already.
Result<void> parent_uuids(ApplyContext& ctx, const std::string& table, const Json& row, Members& out) {
  auto shape = ctx.shape(table);
  if (!shape) return fail(shape.error());
  for (const auto& [column, parent] : (*shape)->references) {
    auto value = row.find(column);
    std::string key = parent_uuid_key(column);
    if (value == row.end() || !value->is_number_integer() || row.contains(key)) continue;
    auto found = ctx.uuid_of(parent, value->get<std::int64_t>());
    if (!found) return fail(found.error());
    if (!*found) continue;
    out.emplace_back(std::move(key), std::move(**found));
  }
  return {};
}

}  // namespace

Result<Json> outgoing_additions(ApplyContext& ctx, const std::string& table, SyncOperation op,
                                const std::string& entity_uuid, const std::string& payload, bool with_items) {
  Json out = Json::object();
  const bool item = is_item_table(table);
  const DocumentKind* document = document_kind(table);
  if (item && op != SyncOperation::Lock) out[std::string(kInDocumentKey)] = true;
  // A lock carries the invoice as it was sent: whoever edited it meanwhile gets it back.
  const bool row_change = op == SyncOperation::Upsert || (op == SyncOperation::Lock && table == "invoices");
  if (!row_change) return out;
  auto parsed = parse_json_limited(payload, kMaxRowDepth);
  if (!parsed || !parsed->is_object()) return out;  // the receiver reports it
  const Json& row = *parsed;
  Members added;
  if (auto r = parent_uuids(ctx, table, row, added); !r) return fail(r.error());
  if (document && with_items) {
    // The items as this device holds them now: the last version of the document it made or took.
    const std::string item_table(document->item_table);
    auto stmt = ctx.statements().get("SELECT * FROM " + q(item_table) + " WHERE " + q(document->parent_column) +
                                     " = (SELECT id FROM " + q(document->table) +
                                     " WHERE uuid = ? LIMIT 1) ORDER BY position, id");
    if (!stmt) return fail(stmt.error());
    auto items = query(**stmt, Json::array({entity_uuid}));
    if (!items) return fail(items.error());
    for (auto& item_row : *items) {
      Members uuids;
      if (auto r = parent_uuids(ctx, item_table, item_row, uuids); !r) return fail(r.error());
      for (auto& [key, value] : uuids) item_row[key] = std::move(value);
    }
    added.emplace_back(kItemsKey, std::move(*items));
  }
  for (auto& [key, value] : added) out[key] = std::move(value);
  return out;
}

}  // namespace velmora::sync_commands
