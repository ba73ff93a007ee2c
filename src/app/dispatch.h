#pragma once
#include <atomic>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/commands.h"
#include "base/handle.h"
#include "app/task_pool.h"
#include "bridges/bridge.h"

namespace velmora {

inline constexpr std::string_view kBridgePrefix = "bridge:";
// The answer to a call that comes, or is still queued, once the application has begun to close.
inline constexpr std::string_view kClosing = "The application is closing";

// The one entry for every call from the page: commands of the table and granted bridge calls.
class Dispatcher {
 public:
  Dispatcher(AppHandle handle, TaskPool& pool);

  // Registration order is set-up order.
  void add_bridge(std::unique_ptr<Bridge> bridge);
  Result<void> setup_bridges();
  Bridge* bridge(std::string_view name) const;

  // Called on the main thread. "main" commands answer before it returns; "task" commands
  // and most bridges answer later. Returns false when the name was not taken (the reply
  // still receives the error).
  bool invoke(std::string_view name, const Json& args, Reply reply);

  // The page has begun to load anew (a reload, or another page): each bridge gives up what the
  // page before it left open. Called on the main thread.
  void page_replaced();

  // From here on every call is answered kClosing, and long work that runs (a sync run) stops at
  // its next safe point. The bridges and the command table stay until the dispatcher goes.
  void stop_taking_calls();

  const AppHandle& handle() const { return handle_; }

 private:
  bool dispatch(std::string_view name, const Json& args, Reply reply);
  void call_bridge(std::string_view call, const Json& args, Reply reply);

  AppHandle handle_;
  TaskPool& pool_;
  std::unordered_map<std::string_view, const Command*> commands_;
  std::vector<std::unique_ptr<Bridge>> bridges_;
  std::atomic<bool> stopped_{false};
};

}  // namespace velmora
