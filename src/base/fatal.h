#pragma once
#include <string_view>

namespace velmora {

// Prints to standard error and ends the process with status 101, as every start-up failure does.
[[noreturn]] void fatal(std::string_view message);

}  // namespace velmora
