#include "app/runtime.h"

namespace velmora {

Runtime::Runtime(AppHandle handle, unsigned workers)
    : pool_(std::make_unique<TaskPool>(workers)), dispatcher_(std::make_unique<Dispatcher>(std::move(handle), *pool_)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (!dispatcher_) return;
  dispatcher_->stop_taking_calls();
  pool_->shutdown();
  // Each bridge finishes what it has queued and joins its own threads here.
  dispatcher_.reset();
  pool_.reset();
}

}  // namespace velmora
