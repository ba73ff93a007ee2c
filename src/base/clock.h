#pragma once
// The time of this device as the core reads it: the system clock. A host built for tests may set
// it off by a fixed amount, to stand for a device whose clock is wrong; the application never does.
#include <chrono>

namespace velmora::clock {

std::chrono::system_clock::time_point now();

// Every later now() reads `offset` away from the system clock. Only the dev host calls it.
void set_offset(std::chrono::milliseconds offset);

}  // namespace velmora::clock
