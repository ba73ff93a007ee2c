#pragma once
// Memory that held a call's arguments (a password, a key, a plaintext) must not keep them once
// it is done with. This process's free and realloc overwrite every block before they give it
// back (wiped_memory.cpp), whoever made the copy: the JSON parser's token buffer, a string, the
// HTTP server's or the engine's read buffer. What is left is the stack a call ran on.
#include <cstddef>

namespace velmora::memory {

// How much stack below the caller's frame wipe_stack clears by default: more than any call path
// of the core uses (the key derivation's deepest frame is a few KiB).
inline constexpr std::size_t kStackWipeBytes = 64 * 1024;

// Overwrites `bytes` of stack below the caller's frame, where the frames of the calls it made
// have been.
void wipe_stack(std::size_t bytes = kStackWipeBytes);

}  // namespace velmora::memory
