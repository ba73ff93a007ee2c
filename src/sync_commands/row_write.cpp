/*
 * Turns a change's payload into a row and writes it. row_write resolves each parent named by uuid
 * to its local id, or reports the change as waiting when that parent is not stored here. It then
 * checks each remaining member against the table's shape and binds uuid to the message's entity.
 * write_row keeps one UPDATE and INSERT pair per table and column list in the context and tries
 * the update by uuid first, inserting only when no row matched. Invoices keep their lock, and a
 * locked invoice keeps its non-editable columns.
 */
#include "sync_commands/row_write.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "base/sql_names.h"
#include "sync_commands/documents.h"
#include "sync_commands/locked_invoices.h"
#include "sync_commands/payload.h"

namespace velmora::sync_commands {

namespace {

// The local id of the parent row a payload names by its uuid.
Applying<std::optional<std::int64_t>> resolve_parent(ApplyContext& ctx, std::string_view parent_table,
                                                     const std::string& uuid, std::string_view what) {
  auto id = ctx.id_of(std::string(parent_table), uuid);
  if (!id) return db_failure(ctx, "Failed to resolve " + std::string(what) + " UUID: " + id.error());
  return *id;
}

}  // namespace

std::string kind_of(const std::string& table) {
  // Only one trailing 's' is cut: "invoices" gives "invoice", "invoice_items" gives
  // "invoice_item"; a name without one stays whole.
  return table.ends_with('s') ? table.substr(0, table.size() - 1) : table;
}

ApplyOutcome waits_for_row(const std::string& table, const std::string& uuid, const std::string& what) {
  return {ApplyOutcome::Waits, table + " " + uuid, "the " + what + " " + uuid + " is not stored on this device"};
}

Applying<std::variant<RowWrite, ApplyOutcome>> row_write(ApplyContext& ctx, const std::string& table,
                                                         const Json& payload, const std::string& entity_uuid,
                                                         const std::map<std::string, std::int64_t>& given) {
  if (auto t = sql_names::validate_table_name(table); !t) return refused(t.error());
  if (!payload.is_object()) return refused("Payload is not an object");
  auto shape = ctx.shape(table);
  if (!shape) return db_failure(ctx, "Failed to upsert entity: " + shape.error());

  // Ids the caller already holds win; the loop resolves only the reference columns they leave
  // open.
  std::map<std::string, std::int64_t> resolved = given;  // column -> local id
  for (const auto& [column, parent] : (*shape)->references) {
    if (resolved.contains(column)) continue;
    const std::string key = parent_uuid_key(column);
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) continue;
    auto value = payload.find(column);
    if (value == payload.end() || value->is_null()) continue;  // no reference to map
    auto id = resolve_parent(ctx, parent, it->get<std::string>(), kind_of(parent));
    if (!id) return Failure(id.error());
    // A parent not stored here holds the whole change as waiting, keyed by the parent's table and
    // uuid, instead of writing a reference to nothing.
    if (!*id) return waits_for_row(parent, it->get<std::string>(), kind_of(parent));
    resolved[column] = **id;
  }

  // By name, each with its value: looking a key up again in the object reads it from the start.
  std::vector<std::pair<const std::string*, const Json*>> members;
  members.reserve(payload.size());
  for (auto it = payload.begin(); it != payload.end(); ++it) members.emplace_back(&it.key(), &it.value());
  // Sorting gives the same column order for the same set of keys, so rows of one shape share
  // write_row's cached statements.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });

  RowWrite row;
  row.columns.reserve(members.size() + given.size() + 1);
  bool has_uuid = false;
  for (const auto& [name, value] : members) {
    const std::string& key = *name;
    // The local id is never taken from a payload, and the document-only markers are not columns.
    if (key == "id" || key == kInDocumentKey || (key == kItemsKey && document_kind(table))) continue;
    // A parent uuid key of this table's own references was already turned into an id above;
    // reference_column gives empty for other keys.
    if (key.starts_with('_') && (*shape)->references.contains(reference_column(key, **shape))) continue;
    if (key == "_invoice_uuid" || key == "_quote_uuid") continue;
    // Any other key must be a column of the table, or the whole change is refused.
    if (auto c = (*shape)->check_column(key); !c) return refused(c.error());
    const Json& v = *value;
    Json bound = v.is_null() ? Json(nullptr) : Json(sqlite::sent_text(v));
    // The id resolved on this device replaces whatever the payload holds for that column.
    if (auto r = resolved.find(key); r != resolved.end()) bound = std::to_string(r->second);
    if (key == "uuid") {
      has_uuid = true;
      bound = entity_uuid;  // the row is the entity the message names
    }
    row.columns.push_back(key);
    row.values.push_back(std::move(bound));
  }
  // Given columns the payload lacks are added after the sorted ones; those it has already took
  // their given id through resolved.
  for (const auto& [column, id] : given) {
    if (!row.value_of(column)) {
      row.columns.push_back(column);
      row.values.push_back(std::to_string(id));
    }
  }
  // Without this, neither the UPDATE's WHERE nor the insert would name the entity.
  if (!has_uuid) {
    row.columns.push_back("uuid");
    row.values.push_back(entity_uuid);
  }
  return row;
}

Applying<std::int64_t> write_row(ApplyContext& ctx, const std::string& table, const RowWrite& row,
                                 const std::string& entity_uuid) {
  const std::string prefix = "Failed to upsert entity: ";
  // The statements of a table and column list are found by the names alone: building and
  // hashing their texts for every row cost more than running them.
  std::string key = table;
  // The table and columns are joined by '\0': table "t" with columns a, b gives "t\0a\0b".
  for (const auto& column : row.columns) (key += '\0') += column;
  ApplyContext::RowStatements& statements = ctx.row_statements[key];
  if (!statements.update) {
    std::string update = "UPDATE " + q(table) + " SET ";
    for (std::size_t i = 0; i < row.columns.size(); ++i) {
      if (i) update += ", ";
      const std::string col = q(row.columns[i]);
      // COALESCE sets locked_at only while it is NULL, so a payload with null or another time
      // leaves a lock as it is.
      if (table == "invoices" && row.columns[i] == "locked_at") {
        update += col + " = COALESCE(" + col + ", ?)";  // nothing unlocks an invoice
      } else if (table == "invoices" && !editable_when_locked(row.columns[i])) {
        // A sent invoice is final: its PDF and everything the PDF shows stay.
        update += col + " = CASE WHEN \"locked_at\" IS NULL THEN ? ELSE " + col + " END";
      } else {
        update += col + " = ?";
      }
    }
    // RETURNING yields a row only when the uuid matched, which is how a missing row is told apart.
    update += " WHERE \"uuid\" = ? RETURNING \"id\"";
    std::string names, marks;
    for (std::size_t i = 0; i < row.columns.size(); ++i) {
      names += (i ? ", " : "") + q(row.columns[i]);
      marks += i ? ", ?" : "?";
    }
    auto update_stmt = ctx.statements().get(update);
    if (!update_stmt) return db_failure(ctx, prefix + update_stmt.error());
    auto insert_stmt = ctx.statements().get("INSERT INTO " + q(table) + " (" + names + ") VALUES (" + marks + ")");
    if (!insert_stmt) return db_failure(ctx, prefix + insert_stmt.error());
    statements = {*update_stmt, *insert_stmt};
  }
  // Bound and read directly: this runs for every row a change brings.
  auto bind_row = [&](Raw& raw) {
    // Parameters count from 1; the index after the last value is returned for the WHERE's uuid.
    int at = 1;
    for (const Json& v : row.values) (void)sqlite::bind(raw.s, at++, v, sqlite::Binding::SentText);
    return at;
  };
  {
    Raw raw(*statements.update);
    raw.text(bind_row(raw), entity_uuid);
    auto found = raw.step();
    if (!found) return db_failure(ctx, prefix + found.error());
    // An update that matched no row steps to done, and the insert below follows.
    if (*found && raw.is_integer(0)) return raw.integer(0);
  }
  Raw raw(*statements.insert);
  bind_row(raw);
  if (auto done = raw.step(); !done) return db_failure(ctx, prefix + done.error());
  // The new row's id is read from the connection, since the INSERT returns nothing.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(ctx.db().get()));
}

}  // namespace velmora::sync_commands
