#pragma once
#include <functional>
#include <string_view>
#include <vector>

#include "base/handle.h"
#include "base/json.h"
#include "base/result.h"

namespace velmora {

enum class Runs { Main, Task };

// One entry of the command table. `run` reads its own arguments in the table's order and
// stops at the first argument error.
struct Command {
  std::string_view name;
  Runs runs;
  std::function<Result<Json>(const Json& args, const AppHandle& handle)> run;
};

// The 30 commands, in table order.
const std::vector<Command>& command_table();

// The commands each module contributes, in table order.
std::vector<Command> crypto_commands();
namespace sync_commands {
std::vector<Command> commands();
}

}  // namespace velmora
