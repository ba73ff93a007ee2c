#pragma once
// A read-write lock that lets a waiting writer in before new readers: a stream of sync runs
// (readers) must not starve a disconnect (a writer). Because of that preference a thread must
// never take it for reading twice: a writer queued between the two would wait for the first
// hold while the second waits for the writer.
#include <condition_variable>
#include <mutex>

namespace velmora::sync_commands {

class WriterPreferringLock {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    ++waiting_writers_;
    changed_.wait(guard, [&] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      writer_ = false;
    }
    changed_.notify_all();
  }
  void lock_shared() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return !writer_ && waiting_writers_ == 0; });
    ++readers_;
  }
  // Refused while a writer holds it or waits for it.
  bool try_lock_shared() {
    std::lock_guard guard(mutex_);
    if (writer_ || waiting_writers_ != 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard guard(mutex_);
      last = --readers_ == 0;
    }
    if (last) changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned readers_ = 0;
  unsigned waiting_writers_ = 0;
  bool writer_ = false;
};

}  // namespace velmora::sync_commands
