#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

// The worker pool for "task" commands: one worker per processor core, all taking from one queue, so
// that a long task (a sync run) holds up no other; a SerialWorker runs its jobs one after another.
class TaskPool {
 public:
  explicit TaskPool(unsigned workers = std::thread::hardware_concurrency());
  // Shuts down first.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // `run` on a worker; or, when the pool shuts down before a worker took it, `drop` instead (on
  // the thread that shuts it down, or at once when the pool has shut down already).
  void submit(std::function<void()> run, std::function<void()> drop = {});

  // Takes no more tasks, drops the queued ones and waits for the running ones to end.
  void shutdown();

 private:
  struct Task {
    std::function<void()> run;
    std::function<void()> drop;
  };
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmora
