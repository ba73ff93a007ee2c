// The queue behind a database connection and the vault files: jobs run one at a time in order,
// and every job either runs or is dropped, exactly once.
// Threads: callers on several threads feed one worker.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/serial_worker.h"

namespace velmora {
namespace {

TEST(SerialWorker, RunsJobsOneAtATimeInTheOrderEachCallerSubmitted) {
  constexpr int kCallers = 4, kJobs = 500;
  std::vector<std::vector<int>> seen(kCallers);  // touched by the worker only
  std::atomic<int> running{0};
  bool overlapped = false;
  {
    SerialWorker worker;
    worker.start();
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int i = 0; i < kJobs; ++i) {
          worker.submit([&, c, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            seen[c].push_back(i);
            running.fetch_sub(1);
          });
        }
      });
    }
    for (auto& t : callers) t.join();
  }  // ends only once everything queued has run
  EXPECT_FALSE(overlapped);
  for (int c = 0; c < kCallers; ++c) {
    ASSERT_EQ(seen[c].size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(seen[c][i], i);
  }
}

TEST(SerialWorker, AfterTheLastJobEveryLaterJobIsDroppedExactlyOnce) {
  std::mutex m;
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    std::lock_guard lock(m);
    log.push_back(std::move(what));
  };
  SerialWorker worker;
  // Queued before start: all of it waits, so the order below is the queue's.
  worker.submit([&] { note("run 1"); }, [&] { note("drop 1"); });
  worker.submit_last([&] { note("run last"); }, [&] { note("drop last"); });
  worker.submit([&] { note("run 2"); }, [&] { note("drop 2"); });
  worker.submit_last([&] { note("run last 2"); }, [&] { note("drop last 2"); });
  worker.start();
  worker.join();
  EXPECT_TRUE(worker.finished());
  worker.submit([&] { note("run 3"); }, [&] { note("drop 3"); });  // dropped at once, here
  EXPECT_EQ(log, (std::vector<std::string>{"run 1", "run last", "drop 2", "drop last 2", "drop 3"}));
}

}  // namespace
}  // namespace velmora
