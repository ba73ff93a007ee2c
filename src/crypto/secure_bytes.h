/*
 * A byte buffer whose contents are zeroed with sodium_memzero before they are dropped: on
 * destruction, on copy or move assignment, and on an explicit wipe. Moving out of a buffer leaves
 * the source empty, so only the new holder has the bytes to wipe.
 */
#pragma once
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velmora::crypto {

// A byte buffer that is wiped when it goes away or is replaced.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::size_t n) : bytes_(n) {}
  SecureBytes(const std::uint8_t* data, std::size_t n) : bytes_(data, data + n) {}
  SecureBytes(const SecureBytes&) = default;
  // The old contents are zeroed before the vector takes the other's bytes. The self-check keeps a
  // self-assignment from wiping the only copy before copying it.
  SecureBytes& operator=(const SecureBytes& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  // clear() after the move leaves the source at size 0 whatever state the moved-from vector is in,
  // so its destructor has nothing left to zero.
  SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecureBytes& operator=(SecureBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecureBytes() { wipe(); }

  // sodium_memzero is a zeroing the compiler may not drop as a dead store. clear() afterwards
  // leaves size 0, so a second wipe or the destructor does nothing.
  void wipe() {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> span() const { return bytes_; }
  void resize(std::size_t n) { bytes_.resize(n); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace velmora::crypto
