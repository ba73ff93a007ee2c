// The NATS client's lock lets a waiting writer (a disconnect) in before new readers (sync runs).
// Threads: readers and a writer of the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "sync_commands/rw_lock.h"

namespace velmora::sync_commands {
namespace {

using namespace std::chrono_literals;

TEST(WriterPreferringLock, AWaitingWriterGoesBeforeLaterReaders) {
  WriterPreferringLock lock;
  std::mutex log_mutex;
  std::string log;
  auto note = [&](char c) {
    std::lock_guard g(log_mutex);
    log += c;
  };

  std::shared_lock first(lock);  // a run in progress
  std::thread writer([&] {
    std::unique_lock w(lock);
    note('W');
  });
  // Once the writer waits, a new reader is refused, though only a reader holds the lock.
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < until) {
    refused = !lock.try_lock_shared();
    if (!refused) {
      lock.unlock_shared();
      std::this_thread::yield();
    }
  }
  ASSERT_TRUE(refused) << "a reader got in while a writer was waiting";
  std::thread reader([&] {
    std::shared_lock r(lock);
    note('R');
  });
  {
    std::lock_guard g(log_mutex);
    EXPECT_EQ(log, "") << "nobody may pass while the first run holds the lock";
  }
  first.unlock();
  writer.join();
  reader.join();
  EXPECT_EQ(log, "WR");
}

TEST(WriterPreferringLock, ReadersShareItWhenNoWriterWaits) {
  WriterPreferringLock lock;
  std::shared_lock a(lock);
  std::atomic<bool> entered{false};
  std::thread t([&] {
    std::shared_lock b(lock);
    entered = true;
  });
  t.join();
  EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace velmora::sync_commands
