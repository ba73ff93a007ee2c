// Table and column names that sync data brings before they reach SQL text.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/sql_names.h"

namespace velmora {
namespace {

// Each of the thirteen listed tables comes back as the name itself.
TEST(Identifiers, TableNamesAreTheThirteenSchemaTables) {
  for (const char* name : {"users", "customers", "appointments", "invoices", "invoice_items", "quotes", "quote_items",
                           "products", "company_info", "sync_device", "sync_outbox", "sync_metadata", "sync_cursor"})
    EXPECT_EQ(sql_names::validate_table_name(name), std::string(name));
  // Anything else fails with "Invalid table name: " followed by the raw name: a change of case, an
  // internal table, empty text, surrounding whitespace, a semicolon, a newline, a NUL, a schema
  // prefix or a near-miss. std::string("users\0", 6) builds six bytes, so the NUL reaches the
  // validator.
  for (std::string name : {std::string("Users"), std::string("sqlite_master"), std::string(""), std::string("users "),
                           std::string(" users"), std::string("users;"), std::string("users\n"),
                           std::string("users\0", 6), std::string("main.users"), std::string("invoices_new")})
    EXPECT_EQ(sql_names::validate_table_name(name).error(), "Invalid table name: " + name);
}

// Accepted names start with a letter or an underscore and continue with letters, digits or
// underscores. At 64 bytes a name passes, even "_" followed by 63 digits.
TEST(Identifiers, ColumnNamesArePlainIdentifiersOfAtMost64Bytes) {
  for (std::string name : {std::string("id"), std::string("_"), std::string("created_at"), std::string("A1_b2"),
                           std::string(64, 'x'), "_" + std::string(63, '9')})
    EXPECT_EQ(sql_names::validate_column_name(name), name);
  // Rejected names include a leading digit, a hyphen, a space, quotes, non-ASCII bytes, a newline
  // at either end, an embedded NUL, 65 bytes and injected SQL.
  for (std::string name : {std::string(""), std::string("1abc"), std::string("first-name"), std::string("first name"),
                           std::string("na\"me"), std::string("na'me"), std::string("caf\xc3\xa9"),
                           std::string("name\n"), std::string("\nname"), std::string("name\0x", 6),
                           std::string(65, 'x'), std::string("id; DROP TABLE users")})
    EXPECT_EQ(sql_names::validate_column_name(name).error(), "Invalid column name: " + name);
}

// Each quoted name serves as both the table name and the column name. Finding its raw text in
// sqlite_master then proves that SQLite parsed the quoted form as one identifier equal to the
// original, even for a keyword or an embedded quote.
TEST(Identifiers, QuotedNamesStayOneIdentifierInSqlite) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  // The deleter closes the in-memory database even when an ASSERT returns early.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  for (std::string name : {"plain", "with space", "quo\"te", "x\"; DROP TABLE t; --", "select"}) {
    std::string sql = "CREATE TABLE " + sql_names::quote_identifier(name) + " (" + sql_names::quote_identifier(name) + " TEXT)";
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT name FROM sqlite_master WHERE type='table' AND name=?", -1, &st, nullptr),
              SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite copy the text before the loop's string goes away.
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW) << name;
    sqlite3_finalize(st);
  }
  // The name is wrapped in double quotes and each inner quote is doubled, so a"b becomes "a""b".
  EXPECT_EQ(sql_names::quote_identifier("a\"b"), "\"a\"\"b\"");
}

}  // namespace
}  // namespace velmora
