#pragma once
// One thread that runs queued jobs one after the other, in the order they came: the queue behind
// a database connection or the vault files, where jobs must never overlap.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora {

class SerialWorker {
 public:
  using Job = std::function<void()>;

  // Whether the stack that each job ran on is overwritten once it is done (the vault's jobs hash
  // passwords there).
  enum class AfterEach { Nothing, WipeStack };

  // Jobs queue up until start.
  explicit SerialWorker(AfterEach after_each = AfterEach::Nothing) : after_each_(after_each) {}
  // Runs every job queued so far, then ends the thread.
  ~SerialWorker() { stop_and_join(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void start();

  // `run` on the worker's thread in its turn; `drop` instead once the worker has stopped taking
  // jobs: on the worker's thread for one queued behind the last job, at once for a later one.
  // Either of them runs exactly once.
  void submit(Job run, Job drop = {});
  // The same, and the last job: once it has run, the worker drops what is queued behind it, in
  // order, and ends.
  void submit_last(Job run, Job drop = {});
  // submit_last of nothing and join, when the thread was started.
  void stop_and_join();
  // Waits for the thread to end, once a last job was submitted.
  void join();
  bool started() const { return thread_.joinable(); }

  // The last job has run and everything behind it was dropped.
  bool finished() const { return finished_.load(); }

 private:
  struct Item {
    Job run;
    Job drop;
    bool last = false;
  };
  void enqueue(Item item);
  void work();

  AfterEach after_each_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool closed_ = false;  // the last job has run: no more are taken
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace velmora
