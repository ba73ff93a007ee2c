/*
 * Turns each row of a table into the text of one JSON object for a snapshot. export_rows reads the
 * column names and declared types once, orders the columns by name and builds each quoted key
 * ahead of time. It then steps through the rows, and append_value writes each value by the form it
 * is stored in. The declared kind only decides how an integer appears: as true/false for BOOL, or
 * as a float for REAL.
 */
#include "sync_commands/snapshot_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <numeric>

#include "base/encoding.h"
#include "base/sql_names.h"
#include "base/utf8.h"

namespace velmora::sync_commands {

namespace {

enum class Kind { Real, Text, Blob, Bool, Integer, Other };

// The kind by the column's declared type, as the schema writes it.
Kind kind_of(const char* declared) {
  // A null declared type (an expression column) becomes empty and so counts as Other.
  std::string t = declared ? declared : "";
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Only exact names match, so "VARCHAR(20)" or "INT" fall to Other and their values are written
  // as stored.
  if (t == "REAL") return Kind::Real;
  if (t == "TEXT" || t == "CHAR" || t == "VARCHAR") return Kind::Text;
  if (t == "BLOB") return Kind::Blob;
  if (t == "BOOL" || t == "BOOLEAN") return Kind::Bool;
  if (t == "INTEGER") return Kind::Integer;
  return Kind::Other;
}

void append_double(std::string& out, double d) {
  // JSON has no NaN or infinity, so such a value is written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // Still a float when read back: 100.0 stays 100.0, not the integer 100.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// A value is written by how it is stored, so one kept in another form than its column's type
// (a fraction in an INTEGER column, a text in a REAL one) is carried over, not lost.
void append_value(std::string& out, sqlite3_stmt* stmt, int i, Kind kind) {
  const sqlite::Stored stored = sqlite::column(stmt, i);
  if (auto* v = std::get_if<std::int64_t>(&stored)) {
    if (kind == Kind::Bool) {
      // Any nonzero integer is written as true, not only 1.
      out += *v ? "true" : "false";
    } else if (kind == Kind::Real) {
      // An integer held in a REAL column, such as 3, is written as 3.0.
      append_double(out, static_cast<double>(*v));
    } else {
      out += std::to_string(*v);
    }
  } else if (auto* d = std::get_if<double>(&stored)) {
    append_double(out, *d);
  } else if (auto* blob = std::get_if<sqlite::Blob>(&stored)) {
    out += '"';
    out += base64_encode(*blob);
    out += '"';
  } else if (auto* text = std::get_if<std::string_view>(&stored)) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

Result<std::vector<std::string>> export_rows(const sqlite::Database& db, const std::string& table) {
  const std::string prefix = "Failed to query " + table + ": ";
  auto stmt = db.prepare("SELECT * FROM " + sql_names::quote_identifier(table));
  if (!stmt) return fail(prefix + stmt.error());
  sqlite3_stmt* s = stmt->get();
  const int n = sqlite3_column_count(s);
  std::vector<std::string> names(static_cast<std::size_t>(n));
  std::vector<Kind> kinds(static_cast<std::size_t>(n));
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(s, i);
    // A column without a name takes its index as its key, such as "2".
    names[i] = name ? utf8::repaired(name) : std::to_string(i);
    kinds[i] = kind_of(sqlite3_column_decltype(s, i));
  }
  std::iota(order.begin(), order.end(), 0);
  // Sorting by name gives every row the same key order, whatever the order of the table's columns.
  std::sort(order.begin(), order.end(), [&](int a, int b) { return names[a] < names[b]; });
  std::vector<std::string> keys(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    append_json_string(keys[i], names[i]);
    keys[i] += ':';
  }

  std::vector<std::string> rows;
  std::string row;
  while (true) {
    auto more = stmt->step();
    // A failing step fails the whole table, and no rows are returned.
    if (!more) return fail(prefix + more.error());
    if (!*more) break;
    row.clear();
    row += '{';
    for (int k = 0; k < n; ++k) {
      int i = order[k];
      if (k) row += ',';
      row += keys[i];
      append_value(row, s, i, kinds[i]);
    }
    row += '}';
    // The row is copied in here, so its buffer can be cleared and reused for the next row.
    rows.push_back(row);
  }
  return rows;
}

}  // namespace velmora::sync_commands
