// JSON values into placeholders by each binding rule, and stored values back out of a row.
#include <gtest/gtest.h>

#include <string>

#include "base/sqlite.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

// Every test gets a fresh database file with table t. Its TEXT, REAL and INTEGER columns differ in
// affinity, which shows how each column converts the same bound value as it stores it.
class SqliteValues : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::Database::open(dir_.path() / "values.db", sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_.exec("CREATE TABLE t (txt TEXT, num REAL, whole INTEGER)"));
  }

  // What one bound value is, and what each kind of column stores of it, as typeof and quote().
  std::string bound(const Json& value, sqlite::Binding rule) {
    // ?1 appears three times, so one bound value fills all three columns. RETURNING then reports
    // typeof and quote of each stored column as a single text.
    auto insert = db_.prepare("INSERT INTO t VALUES (?1, ?1, ?1) RETURNING "
                              "typeof(txt) || ' ' || quote(txt) || ' | ' || typeof(num) || ' ' || quote(num) || ' | ' || "
                              "typeof(whole) || ' ' || quote(whole) AS v");
    if (!insert) return insert.error();
    // A refusal comes back as "refused: " plus the error, and the case tables expect that text in
    // place of the stored forms.
    if (auto r = sqlite::bind(insert->get(), 1, value, rule); !r) return "refused: " + r.error();
    auto rows = insert->rows();
    if (!rows) return rows.error();
    // The bare SELECT shows the value as bound, before any affinity converts it. The result reads
    // "bound -> txt | num | whole".
    auto bare = db_.prepare("SELECT typeof(?1) || ' ' || quote(?1) AS v");
    if (!bare) return bare.error();
    if (auto r = sqlite::bind(bare->get(), 1, value, rule); !r) return "refused: " + r.error();
    auto alone = bare->rows();
    if (!alone) return alone.error();
    return (*alone)[0]["v"].get<std::string>() + " -> " + (*rows)[0]["v"].get<std::string>();
  }

  TempDir dir_;
  sqlite::Database db_;
};

TEST_F(SqliteValues, BindsEachKindByEachRule) {
  struct Case {
    Json value;
    std::string typed, sent_text;
  };
  // Typed binds booleans as integers 1 and 0 and binds 42.0 as integer 42, so the TEXT column
  // holds '42'. 1e20 and the largest uint64 are beyond int64 range and stay real. For 0.1 + 0.2
  // the TEXT column stores '0.3', while SentText sends '0.30000000000000004'. SentText binds every
  // non-null value as text, and the REAL and INTEGER columns convert numeric text back; '1.50' is
  // not whole, so even the INTEGER column keeps it as 1.5. Typed refuses arrays and objects, and
  // SentText sends their compact JSON.
  const Case cases[] = {
      {nullptr, "null NULL -> null NULL | null NULL | null NULL", "null NULL -> null NULL | null NULL | null NULL"},
      {true, "integer 1 -> text '1' | real 1.0 | integer 1", "text '1' -> text '1' | real 1.0 | integer 1"},
      {false, "integer 0 -> text '0' | real 0.0 | integer 0", "text '0' -> text '0' | real 0.0 | integer 0"},
      {-7, "integer -7 -> text '-7' | real -7.0 | integer -7", "text '-7' -> text '-7' | real -7.0 | integer -7"},
      {Json(18446744073709551615ULL),
       "real 1.84467440737095516156e+19 -> text '1.84467440737096e+19' | real 1.84467440737095516156e+19 | real "
       "1.84467440737095516156e+19",
       "text '18446744073709551615' -> text '18446744073709551615' | real 1.84467440737095516156e+19 | real "
       "1.84467440737095516156e+19"},
      // A whole double is a whole number: '42', never '42.0', in a TEXT column.
      {Json(42.0), "integer 42 -> text '42' | real 42.0 | integer 42", "text '42' -> text '42' | real 42.0 | integer 42"},
      {Json(1e20), "real 1.0e+20 -> text '1.0e+20' | real 1.0e+20 | real 1.0e+20",
       "text '1e+20' -> text '1e+20' | real 1.0e+20 | real 1.0e+20"},
      {Json(0.1 + 0.2),
       "real 3.00000000000000044408e-01 -> text '0.3' | real 3.00000000000000044408e-01 | real "
       "3.00000000000000044408e-01",
       "text '0.30000000000000004' -> text '0.30000000000000004' | real 3.00000000000000044408e-01 | real "
       "3.00000000000000044408e-01"},
      {"1.50", "text '1.50' -> text '1.50' | real 1.5 | real 1.5", "text '1.50' -> text '1.50' | real 1.5 | real 1.5"},
      {Json::array({1, "a"}), "refused: Unsupported value at position 1: array cannot be bound; pass a string, number, boolean or null",
       "text '[1,\"a\"]' -> text '[1,\"a\"]' | text '[1,\"a\"]' | text '[1,\"a\"]'"},
      {Json{{"a", 1}}, "refused: Unsupported value at position 1: object cannot be bound; pass a string, number, boolean or null",
       "text '{\"a\":1}' -> text '{\"a\":1}' | text '{\"a\":1}' | text '{\"a\":1}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(bound(c.value, sqlite::Binding::Typed), c.typed);
    EXPECT_EQ(bound(c.value, sqlite::Binding::SentText), c.sent_text);
    // null is skipped because its expected form is NULL, with no quoted text. For every other
    // case, substr(6) skips the six characters of "text '" and stops at "' ->", so the binder's
    // text must equal sqlite::sent_text.
    if (!c.value.is_null()) {
      EXPECT_EQ(c.sent_text.substr(6, c.sent_text.find("' ->") - 6), sqlite::sent_text(c.value));
    }
  }
}

TEST_F(SqliteValues, ReadsEachStorageClassAsItIsStored) {
  // The row holds one value of each storage class: an integer, a real, a text of valid ü
  // (char(252)) followed by the byte X'FF', a blob, NULL, and a text cast from bytes ending in
  // NUL.
  auto stmt = db_.prepare("SELECT 42, 1.5, 'Gr' || char(252) || X'FF', X'00FF', NULL, CAST(X'4100' AS TEXT)");
  ASSERT_TRUE(stmt) << stmt.error();
  // value_or(false) treats a failed step like a missing row, so either fails the assertion.
  ASSERT_TRUE(stmt->step().value_or(false));
  sqlite3_stmt* s = stmt->get();
  EXPECT_EQ(std::get<std::int64_t>(sqlite::column(s, 0)), 42);
  EXPECT_EQ(std::get<double>(sqlite::column(s, 1)), 1.5);
  // Texts come as stored, bytes and all; the JSON form repairs what is not UTF-8.
  EXPECT_EQ(std::get<std::string_view>(sqlite::column(s, 2)), std::string_view("Gr\xC3\xBC\xFF"));
  // column_json replaces the lone 0xFF with U+FFFD (EF BF BD) and keeps the valid ü.
  EXPECT_EQ(sqlite::column_json(s, 2), "Gr\xC3\xBC\xEF\xBF\xBD");
  auto blob = std::get<sqlite::Blob>(sqlite::column(s, 3));
  EXPECT_EQ(std::vector<std::uint8_t>(blob.begin(), blob.end()), (std::vector<std::uint8_t>{0x00, 0xFF}));
  // A blob becomes a JSON array of its byte values.
  EXPECT_EQ(sqlite::column_json(s, 3), Json::array({0, 255}));
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(sqlite::column(s, 4)));
  EXPECT_EQ(sqlite::column_json(s, 4), nullptr);
  // A text holding a NUL keeps its full length.
  EXPECT_EQ(std::get<std::string_view>(sqlite::column(s, 5)), std::string_view("A\0", 2));
}

// Booleans become 1 and 0, and a whole double drops its fraction (100.0 gives "100"). 1e21 takes
// exponent form, strings go unquoted, and arrays and objects become compact JSON.
TEST(SentText, FollowsTheJsonKind) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {true, "1"}, {false, "0"}, {42, "42"}, {-7, "-7"}, {0.1, "0.1"}, {100.0, "100"}, {1e21, "1e+21"},
      {"text", "text"}, {Json::array({1, "a"}), "[1,\"a\"]"}, {Json{{"k", nullptr}}, "{\"k\":null}"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlite::sent_text(c.value), c.text) << c.value.dump();
}

}  // namespace
}  // namespace velmora::testing
