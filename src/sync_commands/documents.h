#pragma once
// The numbered documents, the tables of their items and the column that ties an item to its
// document.
#include <array>
#include <string_view>

namespace velmora::sync_commands {

struct DocumentKind {
  std::string_view table, number_column, item_table, parent_column;
};

constexpr std::array<DocumentKind, 2> kDocuments{{
    {"invoices", "invoice_number", "invoice_items", "invoice_id"},
    {"quotes", "quote_number", "quote_items", "quote_id"},
}};

inline const DocumentKind* document_kind(std::string_view table) {
  for (const auto& k : kDocuments)
    if (k.table == table) return &k;
  return nullptr;
}

inline bool is_item_table(std::string_view table) {
  for (const auto& k : kDocuments)
    if (k.item_table == table) return true;
  return false;
}

}  // namespace velmora::sync_commands
