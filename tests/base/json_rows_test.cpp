// Rows written straight into JSON text: the same bytes the JSON library writes of the same rows,
// and a limit that holds before a large value is copied.
#include <gtest/gtest.h>

#include <string>

#include "base/json_rows.h"
#include "base/sqlite.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

using namespace std::literals;

constexpr std::string_view kTooLarge = "too large";

class JsonRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::Database::open(dir_.path() / "rows.db", sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
  }
  // The statement's rows through the writer, or its error.
  std::string written(std::string_view query, const Json& values = Json::array(), std::size_t limit = 1 << 20) {
    auto s = db_.prepare(query);
    if (!s) return s.error();
    if (auto r = s->bind(values); !r) return r.error();
    JsonRowWriter w(limit, kTooLarge);
    if (auto r = w.rows(*s); !r) return r.error();
    auto text = w.take();
    return std::string(text.begin(), text.end());
  }
  // The same rows as a tree, written by the JSON library the way the page's answers are.
  std::string dumped(std::string_view query, const Json& values = Json::array()) {
    auto rows = db_.select(query, values);
    if (!rows) return rows.error();
    return rows->dump(-1, ' ', true, Json::error_handler_t::replace);
  }

  TempDir dir_;
  sqlite::Database db_;
};

TEST_F(JsonRows, WritesTheBytesTheJsonLibraryWritesOfTheSameRows) {
  const std::string texts[] = {"plain", "", "quote \" backslash \\ slash /", "tab\tnew\nline\rcr\b\f",
                               std::string("nul \0 and \x01 \x1f \x7f"sv), "Grüße – €", "😀 𝄞",
                               "bad \xff\xfe bytes \xc3", "\xc3", "ü first, then \xe2\x82 cut and \xff, then é",
                               "€\x80"};
  for (const auto& t : texts) {
    SCOPED_TRACE(Json(t).dump(-1, ' ', true, Json::error_handler_t::replace));
    const std::string q = "SELECT ? AS t, CAST(? AS BLOB) AS b";
    EXPECT_EQ(written(q, Json::array({t, t})), dumped(q, Json::array({t, t})));
  }
  const std::string_view queries[] = {
      "SELECT 9223372036854775807 AS max, -9223372036854775808 AS min, 0, -1",
      "SELECT 0.1 AS tenth, 1e300 * 10 AS huge, -0.0 AS nz, 95.0 AS whole, 1.5e-7 AS small, 1e999 AS inf",
      "SELECT NULL AS n, x'' AS empty, x'00ff10' AS b, zeroblob(3) AS z",
      "SELECT 1 AS a, 2 AS a, 3 AS b, 4 AS a",  // a repeated name keeps its place and the last value
      "SELECT 1 AS \"qu\"\"ote\", 2 AS \"ü\"",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 300) SELECT i, i * 0.5 AS h FROM n",
      "SELECT 1 WHERE 0",
  };
  for (auto q : queries) {
    SCOPED_TRACE(q);
    EXPECT_EQ(written(q), dumped(q));
  }
}

TEST_F(JsonRows, AnswersChangesAndStepsAStatementAgainAfterItsEndOrItsError) {
  JsonRowWriter w(1024, kTooLarge);
  ASSERT_TRUE(w.changes({3, 9223372036854775807}));
  auto text = w.take();
  EXPECT_EQ(std::string(text.begin(), text.end()), R"({"rowsAffected":3,"lastInsertId":9223372036854775807})");

  // Reset at its end and after a failure: the same statement writes the same rows again.
  auto s = db_.prepare("SELECT abs(?) AS v");
  ASSERT_TRUE(s);
  for (const Json& v : {Json(-5), Json(-9223372036854775807LL - 1), Json(-5)}) {
    ASSERT_TRUE(s->bind(Json::array({v})));
    JsonRowWriter again(1024, kTooLarge);
    auto r = again.rows(*s);
    auto out = again.take();
    if (v == -5) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(std::string(out.begin(), out.end()), R"([{"v":5}])");
    } else {
      EXPECT_EQ(r.error(), "integer overflow");
    }
  }
}

TEST_F(JsonRows, RefusesWhatWouldPassTheLimitBeforeCopyingIt) {
  struct Case {
    std::string_view query;
    std::size_t limit;
    std::string_view outcome;
  };
  const Case cases[] = {
      {"SELECT 'abc' AS t", 13, R"([{"t":"abc"}])"},  // exactly the limit
      {"SELECT 'abcd' AS t", 13, kTooLarge},
      {"SELECT zeroblob(4) AS b", 17, R"([{"b":[0,0,0,0]}])"},
      {"SELECT zeroblob(5) AS b", 17, kTooLarge},
      {"SELECT 123456 AS n", 12, kTooLarge},
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n", 4096, kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(written(c.query, Json::array(), c.limit), c.outcome);
  }
  // A value far beyond the limit is never copied: the text stays near the limit's size.
  auto s = db_.prepare("SELECT zeroblob(50000000) AS b, 'after' AS t");
  ASSERT_TRUE(s);
  JsonRowWriter w(1000, kTooLarge);
  EXPECT_EQ(w.rows(*s).error(), kTooLarge);
  EXPECT_LE(w.take().capacity(), 1064u);
}

}  // namespace
}  // namespace velmora::testing
