#pragma once
#include <string_view>

namespace velmora {

// The bridge calls the window "main" may make: only those the interface uses.
// Removing a vault record or destroying a vault is deliberately absent.
bool bridge_call_granted(std::string_view call);

}  // namespace velmora
