#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace velmora::sync::nats_client::hex {

// Two lower-case hexadecimal digits per byte, in order.
std::string encode(std::span<const std::uint8_t> bytes);

}  // namespace velmora::sync::nats_client::hex
