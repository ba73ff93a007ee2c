#pragma once
#include <cstdint>
#include <span>

namespace velmora {

// Fills `out` from the system's cryptographically secure generator.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace velmora
