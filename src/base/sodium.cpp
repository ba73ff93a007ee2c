/*
 * The function-local static runs sodium_init once, even with concurrent callers; if the
 * constructor throws, the next call tries again.
 */
#include "base/sodium.h"

#include <sodium.h>

#include <stdexcept>

namespace velmora {

namespace {
struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  }
};
}  // namespace

void ensure_sodium() { static SodiumInit init; }

}  // namespace velmora
