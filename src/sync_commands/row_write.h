#pragma once
// A change's payload as the row it writes here, and writing that row.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "sync_commands/apply_context.h"
#include "sync_commands/apply_sql.h"

namespace velmora::sync_commands {

// The columns and values of one row as a change carries it; the values are bound as texts.
struct RowWrite {
  std::vector<std::string> columns;
  Json values = Json::array();

  Json* value_of(std::string_view column) {
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (columns[i] == column) return &values[i];
    return nullptr;
  }
};

// "invoice", "customer", "user" ...: a row kind as texts name it.
std::string kind_of(const std::string& table);
// The outcome of a change that needs the row `uuid` of `table`, which is not here.
ApplyOutcome waits_for_row(const std::string& table, const std::string& uuid, const std::string& what);

// The row of a payload, or the row it waits for. References travel as the sender's local ids,
// which name other rows here; the parent's uuid beside each one ("_invoice_uuid" beside
// invoice_id, "_customer_uuid" beside customer_id ...) finds the row this device holds for it.
// `given` holds references the caller has already resolved (an item's document).
Applying<std::variant<RowWrite, ApplyOutcome>> row_write(ApplyContext& ctx, const std::string& table,
                                                         const Json& payload, const std::string& entity_uuid,
                                                         const std::map<std::string, std::int64_t>& given = {});

// Updated in place: a replacement would delete the stored row first, and with it (through the
// foreign keys) an invoice's or quote's items, or fail for a customer that documents point to.
// invoices has no unique index on uuid, so an insert could not find the stored row by itself.
// Answers the row's local id.
Applying<std::int64_t> write_row(ApplyContext& ctx, const std::string& table, const RowWrite& row,
                                 const std::string& entity_uuid);

}  // namespace velmora::sync_commands
