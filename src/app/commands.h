#pragma once
#include <vector>

#include "base/command.h"

namespace velmora {

// The 30 commands, in table order.
const std::vector<Command>& command_table();

}  // namespace velmora
