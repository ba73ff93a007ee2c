// The NATS client's lock lets a waiting writer (a disconnect) in before new readers (sync runs).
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
  std::atomic<bool> writer_waiting{false};
  std::thread writer([&] {
    writer_waiting = true;
    std::unique_lock w(lock);
    note('W');
  });
  while (!writer_waiting) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // the writer is queued now
  std::thread reader([&] {
    std::shared_lock r(lock);
    note('R');
  });
  std::this_thread::sleep_for(50ms);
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
