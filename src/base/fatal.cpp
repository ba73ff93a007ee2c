/*
 * Writes a message to standard error and ends the process immediately with status 101.
 */
#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace velmora {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  // _Exit runs no exit handlers and flushes no streams, so standard error is flushed first.
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace velmora
