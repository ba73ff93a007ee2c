#pragma once
// Document numbers. Of two documents with one number, the one created later gets its number with
// "-" and the first four characters of its uuid appended, and loses the suffix once the number is
// free; a sent (locked) invoice keeps the number its PDF shows.
#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"
#include "sync_commands/apply_context.h"
#include "sync_commands/apply_outcome.h"
#include "sync_commands/documents.h"

namespace velmora::sync_commands {

// The sync_state keys of notices that two locked invoices share a number, one per pair:
// this prefix, the uuid of the one created first, ":" and the other's. The value is
// {"number", "first", "second"}; the screens tell the user once and mark it told.
inline constexpr std::string_view kSharedNumberKey = "shared_number:";

// Gives each numbered document its number by the rule above once rows of `table` have changed
// (a delete frees a number, a local document may take one). Counts the changes as conflicts.
std::expected<void, ApplyFailure> settle_numbers(ApplyContext& ctx, const std::string& table);
// The documents of a numbered table whose number carries their uuid's suffix (empty for others).
std::string suffixed_documents_query(const std::string& table);

struct Holder {
  std::string uuid;
  std::string created_at;  // empty when NULL
  bool locked = false;     // a sent invoice: its number is in the document the customer has
};

// Whether a locked_at value locks the invoice.
bool locked_value(const Json& v);
Holder holder_of(const Json& row);

// Stores `number` as the number of document `uuid`; counts a conflict.
std::expected<void, ApplyFailure> renumber(ApplyContext& ctx, const DocumentKind& kind, const std::string& uuid,
                                           const std::string& number);

// The number a received document is stored under, by the rule of `keeps_before`; the one that
// yields takes its suffix, also when that is the one stored here already. A locked document
// keeps the number it was locked with, as its PDF shows it: locked beside another locked one,
// both keep it, and the user is told.
std::expected<std::string, ApplyFailure> settle_claim(ApplyContext& ctx, const DocumentKind& kind,
                                                      const Holder& document, const std::string& claimed);

}  // namespace velmora::sync_commands
