#pragma once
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

  const AppHandle& handle() const { return handle_; }

 private:
  void call_bridge(std::string_view call, const Json& args, Reply reply);

  AppHandle handle_;
  TaskPool& pool_;
  std::unordered_map<std::string_view, const Command*> commands_;
  std::vector<std::unique_ptr<Bridge>> bridges_;
};

}  // namespace velmora
