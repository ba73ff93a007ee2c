/*
 * The core's clock is the system clock plus a stored millisecond offset; the offset starts at zero
 * and is read and written atomically with relaxed order.
 */
#include "base/clock.h"

#include <atomic>
#include <cstdint>

namespace velmora::clock {

namespace {
std::atomic<std::int64_t> offset_ms{0};
}

std::chrono::system_clock::time_point now() {
  return std::chrono::system_clock::now() + std::chrono::milliseconds(offset_ms.load(std::memory_order_relaxed));
}

void set_offset(std::chrono::milliseconds offset) { offset_ms.store(offset.count(), std::memory_order_relaxed); }

}  // namespace velmora::clock
