#pragma once
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace velmora {

// The one type for secret bytes (keys, password hashes): libsodium's guarded memory, with guard
// pages around, locked where the system allows, no access outside an open view, wiped when freed.
// Views change the pages' protection: one GuardedBytes is read by one thread at a time.
class GuardedBytes {
 public:
  GuardedBytes() = default;
  static Result<GuardedBytes> make(std::size_t size) {
    if (sodium_init() < 0) return fail("libsodium could not be initialised");
    // Never zero bytes: a guarded allocation always has a page of its own.
    void* p = sodium_malloc(size == 0 ? 1 : size);
    if (!p) return fail("out of secure memory");
    sodium_memzero(p, size == 0 ? 1 : size);
    sodium_mprotect_noaccess(p);
    GuardedBytes g;
    g.p_ = static_cast<std::uint8_t*>(p);
    g.size_ = size;
    return g;
  }
  static Result<GuardedBytes> copy_of(std::span<const std::uint8_t> bytes) {
    auto g = make(bytes.size());
    if (!g) return g;
    if (!bytes.empty()) {
      auto w = g->write();
      std::copy(bytes.begin(), bytes.end(), w.bytes().begin());
    }
    return g;
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  GuardedBytes(GuardedBytes&& o) noexcept : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  GuardedBytes& operator=(GuardedBytes&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~GuardedBytes() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // A view that makes the memory accessible while it lives.
  template <bool Writable>
  class View {
   public:
    explicit View(const GuardedBytes& g) : g_(g) {
      if (g_.p_) Writable ? sodium_mprotect_readwrite(g_.p_) : sodium_mprotect_readonly(g_.p_);
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() {
      if (g_.p_) sodium_mprotect_noaccess(g_.p_);
    }
    using Span = std::conditional_t<Writable, std::span<std::uint8_t>, std::span<const std::uint8_t>>;
    Span bytes() const { return Span(g_.p_, g_.size_); }

   private:
    const GuardedBytes& g_;
  };
  View<false> read() const { return View<false>(*this); }
  View<true> write() { return View<true>(*this); }

 private:
  void release() {
    if (p_) sodium_free(p_);  // wipes before it frees
    p_ = nullptr;
    size_ = 0;
  }
  std::uint8_t* p_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace velmora
