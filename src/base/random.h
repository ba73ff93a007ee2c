#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace velmora {

// Fills `out` from the system's cryptographically secure generator.
void random_bytes(std::span<std::uint8_t> out);

// A version 4 uuid in its usual text form, as the interface makes ids.
std::string random_uuid();

}  // namespace velmora
