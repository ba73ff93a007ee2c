// free and realloc of this process, in place of the C library's: each block is overwritten
// before the library gets it back, so that no copy of an argument outlives its use in freed
// memory. Every allocation of the process ends here: C++'s delete, GLib's g_free, SQLite, the
// HTTP server and the web engine's own process side. Overwriting costs as much as writing the
// block once did.
//
// A sanitizer brings an allocator of its own, which must see every block: its builds keep the
// library's functions.
#include "base/wiped_memory.h"

#include <alloca.h>
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <string.h>

namespace velmora::memory {

[[gnu::noinline]] [[gnu::no_sanitize_address]] void wipe_stack(std::size_t bytes) {
  void* scratch = alloca(bytes);
  ::explicit_bzero(scratch, bytes);
  // The scratch must exist where the calls below the caller's frame ran.
  asm volatile("" : : "r"(scratch) : "memory");
}

}  // namespace velmora::memory

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

extern "C" {

void* __libc_malloc(size_t size);
void __libc_free(void* p);

void free(void* p) noexcept {
  if (!p) return;
  ::explicit_bzero(p, ::malloc_usable_size(p));
  __libc_free(p);
}

// Never moves a block without wiping where it was. A block that shrinks to less than half keeps
// no memory it no longer needs.
void* realloc(void* p, size_t size) noexcept {
  if (!p) return __libc_malloc(size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  const size_t have = ::malloc_usable_size(p);
  if (size <= have && size >= have / 2) return p;
  void* moved = __libc_malloc(size);
  if (!moved) return nullptr;  // the block stays as it was
  ::memcpy(moved, p, size < have ? size : have);
  free(p);
  return moved;
}

void* reallocarray(void* p, size_t count, size_t size) noexcept {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, total);
}

}  // extern "C"

#endif
