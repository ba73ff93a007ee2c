#pragma once
#include <vector>

#include "base/command.h"

namespace velmora {

// The vault and key commands, in table order.
std::vector<Command> crypto_commands();

}  // namespace velmora
