// One database's worker: calls run in order on its thread, a write held open keeps every other
// call behind it until the call that ends it comes, and every call is answered once.
// Threads: callers post while the worker runs their jobs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "bridges/sql_connection.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using sql::Connection;

// A reply that can be waited for.
struct Answer {
  // Each default-constructed Answer makes its own promise, and the shared_ptr lets the reply
  // closure keep that promise alive and lets Answer be copied.
  std::shared_ptr<std::promise<Result<Json>>> done = std::make_shared<std::promise<Result<Json>>>();
  // A shared_future allows get() to be called on a const Answer and more than once.
  std::shared_future<Result<Json>> value = done->get_future().share();
  Reply reply() const {
    // A second call of the same reply would make set_value throw std::future_error, so a doubled
    // answer shows up as a failure.
    return [d = done](Result<Json> r) { d->set_value(std::move(r)); };
  }
  // A zero wait only polls, so this never blocks.
  bool ready() const { return value.wait_for(0s) == std::future_status::ready; }
  Result<Json> get() const {
    // Records a failure if no answer came within 120 s; the get() below still waits for the value.
    EXPECT_EQ(value.wait_for(120s), std::future_status::ready) << "no answer";
    return value.get();
  }
};

class SqlConnection : public ::testing::Test {
 protected:
  std::unique_ptr<Connection> open(std::chrono::milliseconds hold_limit = 60s) {
    auto db = sqlite::Database::open(dir_.path() / "c.db", sqlite::OpenMode::ReadWriteCreate);
    EXPECT_TRUE(db) << db.error();
    // WAL lets count() read from a second connection while a write is held open, and it sees only
    // committed rows.
    EXPECT_TRUE(db->exec("PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t (x)"));
    auto c = std::make_unique<Connection>("sqlite:c.db", dir_.path() / "c.db", sql::Limits{60s, hold_limit});
    // The worker takes the opened database, so rows go in through the Connection from here on.
    c->start(std::move(*db));
    return c;
  }
  static Connection::Job insert(int x) {
    return [x](Connection& c) -> Result<Json> {
      auto db = c.database();
      if (!db) return fail(db.error());
      auto r = (*db)->execute("INSERT INTO t VALUES (?)", Json::array({x}));
      if (!r) return fail(r.error());
      return Json(x);
    };
  }
  static Connection::Job held_insert(int x) {
    return [x](Connection& c) -> Result<Json> {
      auto db = c.database();
      // The transaction stays open after the job returns because it is handed to hold(), and the
      // token hold() returns becomes the answer.
      auto tx = sqlite::Transaction::begin(**db);
      if (!tx) return fail(tx.error());
      if (auto r = (*db)->execute("INSERT INTO t VALUES (?)", Json::array({x})); !r) return fail(r.error());
      return Json(c.hold(std::move(*tx)));
    };
  }
  static Connection::Job commit_of(std::uint64_t token) {
    return [token](Connection& c) -> Result<Json> {
      // An empty result means no write is held under this token, either because the token is
      // another one or because the write was given up.
      auto tx = c.take_held(token);
      if (!tx) return fail("given up");
      if (auto r = tx->commit(); !r) return fail(r.error());
      return Json(true);
    };
  }
  std::int64_t count() {
    auto other = sqlite::Database::open(dir_.path() / "c.db");
    EXPECT_TRUE(other) << other.error();
    return rows(*other, "SELECT count(*) AS n FROM t")[0]["n"].get<std::int64_t>();
  }

  TempDir dir_;
};

TEST_F(SqlConnection, RunsEachCallersJobsInOrderOnItsOwnThread) {
  auto c = open();
  constexpr int kCallers = 3, kJobs = 100;
  std::vector<std::vector<Answer>> answers(kCallers);
  for (auto& a : answers) a.resize(kJobs);  // each its own promise
  std::vector<std::thread> callers;
  std::mutex seen_mutex;
  std::vector<std::thread::id> threads;
  for (int k = 0; k < kCallers; ++k)
    callers.emplace_back([&, k] {
      for (int i = 0; i < kJobs; ++i)
        c->post(
            [&, k, i](Connection& conn) -> Result<Json> {
              {
                std::lock_guard lock(seen_mutex);
                threads.push_back(std::this_thread::get_id());
              }
              // Each value encodes its caller and its place, as in k = 2, i = 5 giving 2005, so x
              // / 1000 recovers k as long as kJobs stays below 1000.
              return insert(k * 1000 + i)(conn);
            },
            answers[k][i].reply());
    });
  // Joining only ensures that every job was posted; the answers are awaited below.
  for (auto& t : callers) t.join();
  for (int k = 0; k < kCallers; ++k)
    for (int i = 0; i < kJobs; ++i) {
      auto r = answers[k][i].get();
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(*r, Json(k * 1000 + i));
    }
  // Each caller's rows went in in its order, all on the one worker thread.
  auto db = sqlite::Database::open(dir_.path() / "c.db");
  for (int k = 0; k < kCallers; ++k) {
    Json got = rows(*db, "SELECT x FROM t WHERE x / 1000 = ? ORDER BY rowid", Json::array({k}));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(got[i]["x"], k * 1000 + i);
  }
  // Every job, whichever caller posted it, ran on one thread.
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  // That thread is the worker's, not the test's.
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST_F(SqlConnection, AHeldWriteKeepsOtherCallsBehindItUntilItsTokenEndsIt) {
  auto c = open();
  Answer held;
  c->post(held_insert(1), held.reply());
  auto token = held.get()->get<std::uint64_t>();
  // Behind it: a call without the token, and one with another token.
  Answer later, stray;
  c->post(insert(2), later.reply());
  // The third argument is the token a call carries, and token + 1 matches no held write, so this
  // call queues behind it like the call before.
  c->post(commit_of(token + 1), stray.reply(), token + 1);
  // Row 1 is not committed yet and insert 2 waits behind it.
  EXPECT_EQ(count(), 0);
  // Checked right after posting, this shows only that neither call was answered yet.
  EXPECT_FALSE(later.ready());
  EXPECT_FALSE(stray.ready());
  Answer ended;
  c->post(commit_of(token), ended.reply(), token);
  EXPECT_EQ(ended.get(), Json(true));
  EXPECT_EQ(later.get(), Json(2));
  // By the time the stray call runs, the write it names is no longer held.
  EXPECT_EQ(stray.get().error(), "given up");
  EXPECT_EQ(count(), 2);
}

TEST_F(SqlConnection, AHeldWriteIsGivenUpAfterItsLimitOrWhenTheConnectionCloses) {
  {
    auto c = open(50ms);
    Answer held, later;
    c->post(held_insert(1), held.reply());
    auto token = held.get()->get<std::uint64_t>();
    c->post(insert(2), later.reply());
    EXPECT_EQ(later.get(), Json(2));  // once the write was given up
    Answer late;
    c->post(commit_of(token), late.reply(), token);
    EXPECT_EQ(late.get().error(), "given up");
    // Only row 2 is in, so the given-up row 1 was not kept.
    EXPECT_EQ(count(), 1);
  }
  // This reopens the same file, so row 2 from the first block is still there.
  auto c = open();
  Answer held, queued, closed;
  c->post(held_insert(3), held.reply());
  held.get();
  c->post(insert(4), queued.reply());
  c->post_quit(closed.reply());
  EXPECT_EQ(closed.get(), Json(true));
  EXPECT_EQ(queued.get(), Json(4));  // what was queued before the close still ran
  // The two rows are row 2 from the first block and row 4, so the held row 3 was not kept.
  EXPECT_EQ(count(), 2);
}

TEST_F(SqlConnection, ACallAfterTheCloseIsAnsweredAtOnce) {
  auto c = open();
  Answer closed, again, after;
  c->post_quit(closed.reply());
  EXPECT_EQ(closed.get(), Json(true));
  c->post(insert(1), after.reply());
  // After the close, the job's database() call fails with this text.
  EXPECT_EQ(after.get().error(), "database sqlite:c.db is not loaded");
  // A second close is still answered.
  c->post_quit(again.reply());
  EXPECT_EQ(again.get(), Json(true));
  EXPECT_EQ(count(), 0);
}

}  // namespace
}  // namespace velmora::testing
