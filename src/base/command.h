#pragma once
#include <functional>
#include <string_view>

#include "base/handle.h"
#include "base/json.h"
#include "base/result.h"

namespace velmora {

// Where a command runs: on the main thread, answering before the call returns, or as a task of
// the dispatcher's pool.
enum class Runs { Main, Task };

// One entry of the command table. `run` reads its own arguments in the table's order and
// stops at the first argument error.
struct Command {
  std::string_view name;
  Runs runs;
  std::function<Result<Json>(const Json& args, const AppHandle& handle)> run;
};

}  // namespace velmora
