// The snapshot import command against mutated snapshots, in this process and on a real database
// with the real schema: damaged Base64, damaged gzip, a damaged envelope and damaged rows. Every
// import answers its counts or one of the import's messages, and the database stays usable.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <span>

#include "app/dispatch.h"
#include "app/task_pool.h"
#include "base/encoding.h"
#include "bridges/core_bridges.h"
#include "migrations/migrations.h"
#include "support/mutation.h"
#include "support/temp_dir.h"
#include "sync/protocol.h"
#include "sync/snapshot.h"

namespace velmora {
namespace {

using sync::protocol::EntityType;
using sync::protocol::SnapshotData;
using testing::Mutator;

constexpr int kRounds = 3000;

std::string base64(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string gzip(std::string_view text) {
  auto gz = sync::snapshot::compress_snapshot(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return gz ? std::string(gz->begin(), gz->end()) : std::string();
}

bool an_import_message(const std::string& error) {
  for (std::string_view start :
       {"Failed to decode snapshot: ", "Decompression failed: ", "Failed to deserialize snapshot: ", "Snapshot version ",
        "Failed to parse row JSON: ", "Invalid column name: ", "Invalid table name: ", "Failed to import row into ",
        "Failed to import snapshot: "})
    if (error.starts_with(start)) return true;
  return false;
}

class SnapshotImportMutation : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.add_bridge(make_sql_bridge(migrations::all(), "sqlite:invoice.db"));
    auto ready = d_.setup_bridges();
    ASSERT_TRUE(ready) << ready.error();
  }

  Result<Json> call(const std::string& name, const Json& args) {
    auto done = std::make_shared<std::promise<Result<Json>>>();
    auto answer = done->get_future();
    d_.invoke(name, args, [done](Result<Json> r) {
      // The SQL bridge's rows come written as JSON text; read as the page reads them.
      if (r) r = read_written(std::move(*r));
      done->set_value(std::move(r));
    });
    return answer.get();
  }
  Result<Json> import(const std::string& text) { return call("sync_import_snapshot", Json{{"snapshot", text}}); }

  // A fast folder where there is one: every import commits, and a commit waits for the disk.
  testing::TempDir dir_{testing::fast_temp_base()};
  TaskPool pool_{2};
  Dispatcher d_{AppHandle(dir_.path()), pool_};
};

TEST_F(SnapshotImportMutation, EveryImportAnswersItsCountsOrOneOfItsMessages) {
  const auto envelopes = testing::load_corpus("snapshot");
  auto seed = sync::snapshot::deserialize_snapshot(envelopes.front());
  ASSERT_TRUE(seed) << seed.error();
  std::size_t imported = 0;
  // Imports `text`; a snapshot that imports answers `rows` row texts when `rows` is known.
  auto import_checked = [&](const Mutator& m, const std::string& text, std::size_t rows,
                            testing::MutationFailures& failures) {
    auto r = import(text);
    if (!r) return failures.check(an_import_message(r.error()), m, Mutator::current().input, "not an import message: " + r.error());
    ++imported;
    const bool counted = (*r)["total_entities"].is_number_unsigned() &&
                         (rows == 0 || (*r)["total_entities"].get<std::size_t>() == rows);
    return failures.check(counted, m, Mutator::current().input, "counts " + r->dump());
  };

  // Damaged rows in an otherwise good snapshot, one table at a time.
  std::vector<std::string> rows;
  for (EntityType type : EntityType::all())
    for (const auto& row : seed->data.rows(type)) rows.push_back(row);
  Mutator row_mutator(rows);
  std::mt19937 pick(7);
  testing::run_mutations(row_mutator, kRounds / 4, [&](const std::string& row, testing::MutationFailures& failures) {
    SnapshotData s = *seed;
    auto& list = s.data.rows(EntityType::all()[pick() % EntityType::kCount]);
    if (!list.empty() && pick() % 2) list[pick() % list.size()] = row;
    else list.push_back(row);
    std::size_t total = 0;
    for (EntityType type : EntityType::all()) total += s.data.rows(type).size();
    auto json = sync::protocol::to_json_text(s);
    if (!json) return true;  // a row text that is not UTF-8 cannot stand in a snapshot
    return import_checked(row_mutator, base64(gzip(*json)), total, failures);
  });

  // A damaged envelope, damaged gzip, damaged Base64.
  std::vector<std::string> gzips, texts;
  for (const auto& e : envelopes) {
    gzips.push_back(gzip(e));
    texts.push_back(base64(gzips.back()));
  }
  Mutator envelope_mutator(envelopes), gzip_mutator(gzips, Mutator::Form::Bytes), text_mutator(texts);
  testing::run_mutations(envelope_mutator, kRounds / 4, [&](const std::string& json, testing::MutationFailures& f) {
    return import_checked(envelope_mutator, base64(gzip(json)), 0, f);
  });
  testing::run_mutations(gzip_mutator, kRounds / 4, [&](const std::string& gz, testing::MutationFailures& f) {
    return import_checked(gzip_mutator, base64(gz), 0, f);
  });
  testing::run_mutations(text_mutator, kRounds / 4, [&](const std::string& text, testing::MutationFailures& f) {
    return import_checked(text_mutator, text, 0, f);
  });

  EXPECT_GT(imported, 0u);
  // Whatever was written, the database still answers and its references hold.
  auto check = call("bridge:sql.select", Json{{"db", "sqlite:invoice.db"}, {"query", "PRAGMA integrity_check"}});
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ((*check)[0]["integrity_check"], "ok");
  auto orphans = call("bridge:sql.select", Json{{"db", "sqlite:invoice.db"}, {"query", "PRAGMA foreign_key_check"}});
  ASSERT_TRUE(orphans) << orphans.error();
  EXPECT_EQ(*orphans, Json::array());
}

// Found by the mutations: a row value nested 100000 deep overflowed the stack while the row
// was built and written. A row may nest 16 levels, the row itself being the first.
TEST_F(SnapshotImportMutation, RowsNestedDeeperThanSixteenLevelsAreRefused) {
  auto snapshot_with_notes = [](std::size_t levels) {
    auto s = sync::snapshot::deserialize_snapshot(testing::load_corpus("snapshot").back());
    s->data.products.push_back(R"({"created_at":"a","description":)" + std::string(levels, '[') +
                               std::string(levels, ']') + R"(,"name":"deep","updated_at":"b","user_id":1,"uuid":"p-deep"})");
    return base64(gzip(*sync::protocol::to_json_text(*s)));
  };
  ASSERT_TRUE(call("bridge:sql.execute", Json{{"db", "sqlite:invoice.db"},
                                              {"query", "INSERT INTO users (id, name, uuid) VALUES (1, 'Ada', 'u-1')"}}));
  for (std::size_t levels : {100000u, 16u}) {
    auto r = import(snapshot_with_notes(levels));
    ASSERT_FALSE(r) << levels;
    EXPECT_EQ(r.error(), "Failed to parse row JSON: nested deeper than 16 levels") << levels;
  }
  auto r = import(snapshot_with_notes(15));
  ASSERT_TRUE(r) << r.error();
  auto stored = call("bridge:sql.select", Json{{"db", "sqlite:invoice.db"},
                                               {"query", "SELECT description FROM products WHERE uuid = 'p-deep'"}});
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0]["description"], std::string(15, '[') + std::string(15, ']'));
}

TEST_F(SnapshotImportMutation, TheCorpusImports) {
  for (const auto& envelope : testing::load_corpus("snapshot")) {
    auto r = import(base64(gzip(envelope)));
    ASSERT_TRUE(r) << r.error();
    auto s = sync::snapshot::deserialize_snapshot(envelope);
    std::size_t total = 0;
    for (EntityType type : EntityType::all()) total += s->data.rows(type).size();
    EXPECT_EQ((*r)["total_entities"], total);
  }
}

}  // namespace
}  // namespace velmora
