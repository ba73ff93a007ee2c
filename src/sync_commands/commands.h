#pragma once
#include <vector>

#include "base/command.h"

namespace velmora::sync_commands {

// The sync commands, in table order.
std::vector<Command> commands();

}  // namespace velmora::sync_commands
