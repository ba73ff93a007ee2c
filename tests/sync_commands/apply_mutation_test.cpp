// Applying changes of another device whose payloads are mutated rows, in this process on a
// migrated database: every change is applied, skipped, left waiting or refused with a message,
// and the database stays whole.
#include <gtest/gtest.h>

#include <random>

#include "bridges/sql_bridge.h"
#include "migrations/migrations.h"
#include "support/mutation.h"
#include "support/temp_dir.h"
#include "sync/snapshot.h"
#include "sync_commands/apply.h"

namespace velmora::sync_commands {
namespace {

using sync::protocol::EntityType;
using sync::protocol::SyncOperation;
using testing::Mutator;

constexpr int kRounds = 20000;

class ApplyMutation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sql::open_migrated(dir_.path() / "invoice.db", migrations::all());
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    ctx_.emplace(db_, "0000000000000aaa");
    ASSERT_TRUE(db_.execute("INSERT INTO users (id, name, uuid) VALUES (1, 'Owner', 'u-1')", Json::array()));
  }

  // The rows of the snapshot corpus, as the payloads of changes of their tables.
  static std::vector<std::pair<EntityType, std::string>> payloads() {
    std::vector<std::pair<EntityType, std::string>> out;
    auto s = sync::snapshot::deserialize_snapshot(testing::load_corpus("snapshot").front());
    for (EntityType type : EntityType::all())
      for (const auto& row : s->data.rows(type)) out.emplace_back(type, row);
    return out;
  }

  SyncMessage change(EntityType type, SyncOperation op, std::string payload) {
    SyncMessage m;
    m.message_id = "m-" + std::to_string(++stamp_);
    m.device_id = "00000000000000bb";
    m.entity_type = type;
    m.entity_uuid = "e-" + std::to_string(stamp_ % 50);
    m.operation = op;
    m.hlc = {1700000000000 + stamp_, 0, "00000000000000bb"};
    m.encrypted_payload = std::move(payload);
    return m;
  }

  testing::TempDir dir_{testing::fast_temp_base()};
  sqlite::Database db_;
  std::optional<ApplyContext> ctx_;
  std::uint64_t stamp_ = 0;
};

TEST_F(ApplyMutation, EveryChangeHasAnOutcomeOrAMessage) {
  const auto seeds = payloads();
  std::vector<std::string> texts;
  for (const auto& [type, row] : seeds) texts.push_back(row);
  Mutator m(texts);
  std::mt19937 pick(11);
  std::size_t applied = 0;
  testing::run_mutations(m, kRounds, [&](const std::string& payload, testing::MutationFailures& failures) {
    const EntityType type = EntityType::all()[pick() % EntityType::kCount];
    const auto op = static_cast<SyncOperation>(pick() % 3);
    auto r = apply_sync_message(*ctx_, change(type, op, payload));
    if (!r) return failures.check(!r.error().text.empty() && !r.error().passing, m, payload, "failure " + r.error().text);
    applied += r->kind == ApplyOutcome::Applied;
    return true;
  });
  EXPECT_GT(applied, 0u);
  auto check = db_.select("PRAGMA integrity_check", Json::array());
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ((*check)[0]["integrity_check"], "ok");
}

// Found by the mutations: a payload value nested 100000 deep overflowed the stack while the
// change was read. A payload may nest 16 levels, the row itself being the first.
TEST_F(ApplyMutation, PayloadsNestedDeeperThanSixteenLevelsAreRefused) {
  auto payload = [](std::size_t levels) {
    return R"({"created_by":1,"name":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"uuid":"c-9"})";
  };
  for (std::size_t levels : {100000u, 16u}) {
    auto r = apply_sync_message(*ctx_, change(EntityType::Customer, SyncOperation::Upsert, payload(levels)));
    ASSERT_FALSE(r) << levels;
    EXPECT_EQ(r.error().text, "Failed to parse payload: nested deeper than 16 levels") << levels;
  }
  auto r = apply_sync_message(*ctx_, change(EntityType::Customer, SyncOperation::Upsert, payload(15)));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->kind, ApplyOutcome::Applied);
}

}  // namespace
}  // namespace velmora::sync_commands
