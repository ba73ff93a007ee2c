/*
 * Runs queued jobs one at a time on one thread. enqueue adds items under the mutex and wakes the
 * thread, or drops them once the worker is closed. work takes items in order until it reaches the
 * last one. It then closes the queue and drops whatever is still waiting. stop_and_join ends the
 * worker with an empty last job.
 */
#include "base/serial_worker.h"

#include "base/wiped_memory.h"

namespace velmora {

void SerialWorker::start() {
  // A second call does nothing; jobs submitted before start are already waiting.
  if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
}

void SerialWorker::submit(Job run, Job drop) { enqueue({std::move(run), std::move(drop), false}); }

void SerialWorker::submit_last(Job run, Job drop) { enqueue({std::move(run), std::move(drop), true}); }

void SerialWorker::enqueue(Item item) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      queue_.push_back(std::move(item));
      wake_.notify_one();
      return;
    }
  }
  // The drop runs after the lock is released, so a drop that submits again cannot block on mutex_.
  if (item.drop) item.drop();
}

void SerialWorker::stop_and_join() {
  if (!thread_.joinable()) return;
  // The empty run is skipped by work, so this only marks the end.
  submit_last({});
  join();
}

void SerialWorker::join() {
  if (thread_.joinable()) thread_.join();
}

void SerialWorker::work() {
  while (true) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !queue_.empty(); });
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    if (item.run) item.run();
    // Clearing both here destroys the job's captured state before the stack is wiped, not when the
    // next item replaces it.
    item.run = nullptr;
    item.drop = nullptr;
    // Called from here, so that every frame the job had lies below.
    if (after_each_ == AfterEach::WipeStack) memory::wipe_stack();
    if (item.last) {
      std::deque<Item> late;
      {
        std::lock_guard lock(mutex_);
        // closed_ is set under the same lock enqueue takes, so no item can slip in after the swap;
        // the late items are dropped outside the lock, in queue order.
        closed_ = true;
        late.swap(queue_);
      }
      for (auto& i : late)
        if (i.drop) i.drop();
      finished_ = true;
      return;
    }
  }
}

}  // namespace velmora
