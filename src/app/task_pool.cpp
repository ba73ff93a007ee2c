/*
 * Runs submitted tasks on a fixed set of worker threads that share one queue and one condition
 * variable. Shutdown sets a stop flag and hands each task still queued to its drop callback on the
 * calling thread. It then joins the workers once they finish the task in hand.
 */
#include "app/task_pool.h"

#include <cstdio>
#include <exception>

#include "base/wiped_memory.h"

namespace velmora {

TaskPool::TaskPool(unsigned workers) {
  // hardware_concurrency may report zero; the count becomes one so that submitted tasks still run.
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::submit(std::function<void()> run, std::function<void()> drop) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back({std::move(run), std::move(drop)});
      wake_.notify_one();
      return;
    }
  }
  // drop runs after the lock is released, so a drop that calls submit again does not deadlock on
  // mutex_.
  if (drop) drop();
}

void TaskPool::shutdown() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : dropped) {
    try {
      if (t.drop) t.drop();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    }
  }
  dropped.clear();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void TaskPool::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    }
    task = {};
    // A task's arguments may have held a secret; its frames were here.
    memory::wipe_stack();
  }
}

}  // namespace velmora
