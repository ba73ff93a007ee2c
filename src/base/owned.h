#pragma once
// One owner for the handles of C libraries: Owned<natsMsg, natsMsg_Destroy>, Owned<GError,
// g_error_free>, Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>. The function that frees a handle is
// part of its owner's type, so no deleter struct is written per handle.
#include <memory>

namespace velmora {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// For a C call that hands a new handle back through a T** argument:
// `g_bus_get_finish(res, out_ptr(error))`. The owner takes the handle when the full expression
// ends, and whatever it held before is freed: read the owner in a later statement, not in the
// same expression.
template <class Owner>
class OutPtr {
 public:
  explicit OutPtr(Owner& owner) : owner_(owner) {}
  OutPtr(const OutPtr&) = delete;
  OutPtr& operator=(const OutPtr&) = delete;
  ~OutPtr() { owner_.reset(raw_); }
  operator typename Owner::pointer*() { return &raw_; }

 private:
  Owner& owner_;
  typename Owner::pointer raw_ = nullptr;
};

template <class Owner>
OutPtr<Owner> out_ptr(Owner& owner) {
  return OutPtr<Owner>(owner);
}

}  // namespace velmora
