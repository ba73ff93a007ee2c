#pragma once
#include <nlohmann/json.hpp>

namespace velmora {
// Field order is part of every JSON form we send; ordered_json keeps it.
using Json = nlohmann::ordered_json;
}  // namespace velmora
