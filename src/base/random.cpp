#include "base/random.h"

#include <sodium.h>

#include "base/sodium.h"

namespace velmora {

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace velmora
