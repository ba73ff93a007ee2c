/*
 * Signs the server's nonce for libnats and hands back a malloc'd copy of the signature or an error
 * status, counting signatures it refuses. It also keeps two pools: a reply box's spent messages,
 * freed in batches, and the JetStream context's idle reply boxes, taken and returned under a lock.
 */
#include "sync/nats_handles.h"

#include <cstdlib>
#include <cstring>

namespace velmora::sync::nats_client {

natsStatus sign_nonce(char** custom_error, unsigned char** signature, int* length, const char* nonce,
                      void* closure) noexcept {
  // No exception may leave this noexcept callback that C code calls, so any throw becomes NATS_ERR
  // with a text of its own.
  try {
    auto* signer = static_cast<Signer*>(closure);
    auto signed_nonce = signer->pair.sign_nonce(nonce);
    if (!signed_nonce) {
      // Refused here rather than sent empty: a reconnect then simply tries again.
      ++signer->unsendable;
      if (custom_error) *custom_error = strdup("the server nonce gave a signature libnats cannot send");
      return NATS_ERR;
    }
    const auto& sig = *signed_nonce;
    auto* out = static_cast<unsigned char*>(std::malloc(sig.size()));  // the library frees it
    if (!out) return NATS_NO_MEMORY;
    std::memcpy(out, sig.data(), sig.size());
    *signature = out;
    *length = static_cast<int>(sig.size());
    return NATS_OK;
  } catch (...) {
    if (custom_error) *custom_error = strdup("failed to sign the server nonce");
    return NATS_ERR;
  }
}

void ReplyBox::keep(natsMsg* msg) {
  constexpr std::size_t kFreedTogether = 64;
  // The 65th message kept frees the 64 before it all at once and starts a new batch with itself.
  if (used.size() >= kFreedTogether) used.clear();
  used.emplace_back(msg);
}

std::unique_ptr<ReplyBox> JetStream::take_box() {
  std::lock_guard hold(boxes_lock);
  if (boxes.empty()) return nullptr;
  auto box = std::move(boxes.back());
  boxes.pop_back();
  return box;
}

void JetStream::put_box(std::unique_ptr<ReplyBox> box) {
  std::lock_guard hold(boxes_lock);
  boxes.push_back(std::move(box));
}

}  // namespace velmora::sync::nats_client
