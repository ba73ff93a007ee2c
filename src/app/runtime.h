#pragma once
#include <chrono>
#include <memory>
#include <thread>

#include "app/dispatch.h"
#include "app/task_pool.h"

namespace velmora {

// How long the take-down may take; past it the process ends at once, with kShutdownUnfinished. A
// statement that no interrupt reaches (one SQL function call working through a huge value for
// minutes) must not keep a closed application alive, and nothing left undone then needs the
// take-down: what is committed is on disk, and every file is written whole or not at all.
inline constexpr std::chrono::seconds kShutdownLimit{10};
inline constexpr int kShutdownUnfinished = 1;

// The command machinery of one process, and the one order it is taken down in: the page's calls
// are no longer taken, a running task ends (a sync run at its next safe point), the queued ones
// are answered and dropped, the workers are joined, and only then go the bridges, the command
// table and the handle that the tasks used.
class Runtime {
 public:
  explicit Runtime(AppHandle handle, unsigned workers = std::thread::hardware_concurrency());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Until shutdown.
  Dispatcher& dispatcher() { return *dispatcher_; }
  TaskPool& pool() { return *pool_; }

  // Once; later calls do nothing. Called on the thread that ran the event loop, after it ended.
  // Ends the process when it takes longer than kShutdownLimit.
  void shutdown();

 private:
  std::unique_ptr<TaskPool> pool_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace velmora
