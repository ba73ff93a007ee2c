#pragma once
#include <memory>

#include "bridges/bridge.h"

namespace velmora::shell {

// The system's fingerprint service where one is present with an enrolled finger; otherwise
// biometry is reported as not available.
std::unique_ptr<Bridge> make_system_biometric_bridge();

}  // namespace velmora::shell
