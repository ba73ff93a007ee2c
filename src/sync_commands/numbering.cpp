#include "sync_commands/numbering.h"

#include <algorithm>
#include <vector>

#include "base/time_text.h"
#include "sync_commands/apply_sql.h"

namespace velmora::sync_commands {

namespace {

std::string suffix_of(const std::string& uuid) { return "-" + uuid.substr(0, std::min<std::size_t>(4, uuid.size())); }

// A number with its own document's suffix stands for the number without it.
std::string base_number(const std::string& number, const std::string& uuid) {
  const std::string suffix = suffix_of(uuid);
  if (uuid.size() >= 4 && number.size() > suffix.size() && number.ends_with(suffix))
    return number.substr(0, number.size() - suffix.size());
  return number;
}

// The document created first keeps a number: by created_at, then uuid.
bool created_before(const Holder& a, const Holder& b) {
  return a.created_at != b.created_at ? a.created_at < b.created_at : a.uuid < b.uuid;
}

// Which of two documents with one number keeps it: a locked one before an unlocked one (its
// number is printed in a document already sent), else the one created first.
bool keeps_before(const Holder& a, const Holder& b) {
  if (a.locked != b.locked) return a.locked;
  return created_before(a, b);
}

// The locked-state column of a numbered table; quotes are never locked.
std::string locked_column(const DocumentKind& kind) { return kind.table == "invoices" ? "locked_at" : "NULL AS locked_at"; }

// Every other document holding `number`: two locked invoices may share one, else there is one.
Applying<std::vector<Holder>> number_holders(ApplyContext& ctx, const DocumentKind& kind, const std::string& number,
                                             const std::string& except_uuid) {
  auto rows = select_cached(ctx,
                            "SELECT uuid, created_at, " + locked_column(kind) + " FROM " + q(kind.table) + " WHERE " +
                                q(kind.number_column) + " = ? AND uuid IS NOT ?",
                            Json::array({number, except_uuid}), "Failed to upsert entity: ");
  if (!rows) return Failure(rows.error());
  std::vector<Holder> out;
  for (const auto& r : *rows) out.push_back(holder_of(r));
  return out;
}

// The first holder that keeps the number before `self`, if any.
const Holder* keeper_before(const std::vector<Holder>& holders, const Holder& self) {
  for (const auto& h : holders)
    if (h.uuid.empty() || keeps_before(h, self)) return &h;
  return nullptr;
}

// Two locked invoices that share a number, noted once for the screens to tell the user.
Applying<void> note_shared_number(ApplyContext& ctx, const std::string& number, const Holder& a, const Holder& b) {
  const Holder& first = created_before(a, b) ? a : b;
  const Holder& second = &first == &a ? b : a;
  Json notice{{"number", number}, {"first", first.uuid}, {"second", second.uuid}};
  auto r = exec_cached(ctx,
                       "INSERT OR IGNORE INTO sync_state (key, value, updated_at) VALUES (?, ?, ?)",
                       Json::array({std::string(kSharedNumberKey) + first.uuid + ":" + second.uuid, notice.dump(),
                                    time_text::rfc3339_now()}),
                       "Failed to upsert entity: ");
  if (!r) return Failure(r.error());
  return {};
}

}  // namespace

bool locked_value(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// A row read back may lack a column its query did not select: a missing key is not read.
Holder holder_of(const Json& row) {
  Holder h;
  auto text = [&](const char* key) -> const Json* {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? &*it : nullptr;
  };
  if (const Json* v = text("uuid")) h.uuid = v->get<std::string>();
  if (const Json* v = text("created_at")) h.created_at = v->get<std::string>();
  if (row.contains("locked_at")) h.locked = locked_value(row["locked_at"]);
  return h;
}

Applying<void> renumber(ApplyContext& ctx, const DocumentKind& kind, const std::string& uuid,
                        const std::string& number) {
  auto r = exec_cached(ctx, "UPDATE " + q(kind.table) + " SET " + q(kind.number_column) + " = ? WHERE uuid = ?",
                       Json::array({number, uuid}), "Failed to upsert entity: ");
  if (!r) return Failure(r.error());
  ++ctx.conflicts;
  return {};
}

Applying<std::string> settle_claim(ApplyContext& ctx, const DocumentKind& kind, const Holder& document,
                                   const std::string& claimed) {
  const std::string number = document.locked ? claimed : base_number(claimed, document.uuid);
  auto holders = number_holders(ctx, kind, number, document.uuid);
  if (!holders) return Failure(holders.error());
  if (!document.locked) {
    if (keeper_before(*holders, document)) {
      ++ctx.conflicts;
      return number + suffix_of(document.uuid);
    }
  }
  for (const auto& h : *holders) {
    if (h.locked && document.locked) {
      if (auto r = note_shared_number(ctx, number, h, document); !r) return Failure(r.error());
      continue;
    }
    if (auto r = renumber(ctx, kind, h.uuid, number + suffix_of(h.uuid)); !r) return Failure(r.error());
  }
  return number;
}

std::string suffixed_documents_query(const std::string& table) {
  const DocumentKind* kind = document_kind(table);
  if (!kind) return {};
  const std::string number = q(kind->number_column);
  // Written as the partial indexes of migration 32 are, so that SQLite reads only their rows.
  return "SELECT uuid, created_at, " + locked_column(*kind) + ", " + number + " AS number FROM " + q(kind->table) +
         " WHERE length(uuid) >= 4 AND length(" +
         number + ") > 5 AND substr(" + number + ", -5) = '-' || substr(uuid, 1, 4) ORDER BY COALESCE(created_at, ''), uuid";
}

std::expected<void, ApplyFailure> settle_numbers(ApplyContext& ctx, const std::string& table) {
  const DocumentKind* kind = document_kind(table);
  if (!kind) return {};
  // The documents that carry their own suffix, the earliest first: each takes its number back when
  // it is free or held by a document created after it.
  auto suffixed = select_cached(ctx, suffixed_documents_query(table), Json::array(), "Failed to upsert entity: ");
  if (!suffixed) return Failure(suffixed.error());
  for (const auto& row : *suffixed) {
    Holder self = holder_of(row);
    if (self.locked) continue;  // its number is in its PDF
    const std::string base = base_number(row["number"].get<std::string>(), self.uuid);
    auto holders = number_holders(ctx, *kind, base, self.uuid);
    if (!holders) return Failure(holders.error());
    if (keeper_before(*holders, self)) continue;
    for (const auto& h : *holders) {
      if (auto r = renumber(ctx, *kind, h.uuid, base + suffix_of(h.uuid)); !r) return r;
    }
    if (auto r = renumber(ctx, *kind, self.uuid, base); !r) return r;
  }
  return {};
}

}  // namespace velmora::sync_commands
