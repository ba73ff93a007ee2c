#pragma once

namespace velmora {

// Initialises libsodium once for the process; throws when it cannot be.
void ensure_sodium();

}  // namespace velmora
