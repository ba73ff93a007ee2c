#include "app/runtime.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace velmora {

Runtime::Runtime(AppHandle handle, unsigned workers)
    : pool_(std::make_unique<TaskPool>(workers)), dispatcher_(std::make_unique<Dispatcher>(std::move(handle), *pool_)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (!dispatcher_) return;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (cv.wait_for(lock, kShutdownLimit, [&] { return done; })) return;
    std::fprintf(stderr, "Velmora Invoice: closing took longer than %lld seconds; ending without waiting longer\n",
                 static_cast<long long>(kShutdownLimit.count()));
    std::_Exit(kShutdownUnfinished);
  });
  dispatcher_->stop_taking_calls();
  pool_->shutdown();
  // Each bridge finishes what it has queued and joins its own threads here; the SQL bridge stops
  // the statements that still run first.
  dispatcher_.reset();
  pool_.reset();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
}

}  // namespace velmora
