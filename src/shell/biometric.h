#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "bridges/bridge.h"

namespace velmora::shell {

struct BiometricOptions {
  // The bus the fingerprint service is on; empty means the system bus.
  std::string bus_address;
  // A small window with the reason and a cancel button while the reader waits for a finger.
  bool show_prompt = true;
  std::chrono::milliseconds timeout{60000};
};

// The system's fingerprint service where one is present with an enrolled finger; otherwise
// biometry is reported as not available.
std::unique_ptr<Bridge> make_system_biometric_bridge();
std::unique_ptr<Bridge> make_system_biometric_bridge(BiometricOptions options);

}  // namespace velmora::shell
