#pragma once
#include <expected>
#include <string>

namespace velmora {

// Failures are values carrying the system's own error text.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace velmora
