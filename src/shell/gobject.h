#pragma once
#include <glib-object.h>

#include <cstring>
#include <span>
#include <utility>

#include "base/wiped_memory.h"

namespace velmora::shell {

// Owns one GObject reference.
template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes ownership of a reference the caller already holds.
  static GRef adopt(T* p) {
    GRef r;
    r.p_ = p;
    return r;
  }
  static GRef retain(T* p) {
    if (p) g_object_ref(p);
    return adopt(p);
  }
  GRef(const GRef& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Owns a g_malloc'd string.
class GString_ {
 public:
  explicit GString_(gchar* s) : s_(s) {}
  GString_(const GString_&) = delete;
  ~GString_() { g_free(s_); }
  const char* c_str() const { return s_ ? s_ : ""; }
  // The characters themselves, for a reader that wipes them once read.
  std::span<char> chars() { return s_ ? std::span<char>(s_, std::strlen(s_)) : std::span<char>(); }

 private:
  gchar* s_;
};

// Runs a function on the main context (the thread of the event loop): at once on the thread
// that runs the loop, else queued for it. Never on another thread, not even once the loop has
// ended and the context is free (which g_main_context_invoke would take): what is queued then is
// never run, as the window and its page are gone.
template <class F>
void on_main(F&& f) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    f();
    return;
  }
  auto* heap = new std::decay_t<F>(std::forward<F>(f));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::decay_t<F>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::decay_t<F>*>(p); });
  g_source_attach(source, main);
  g_source_unref(source);
}

// The libraries that read a call (the HTTP server's body reader, the engine's message decoding)
// copy it through buffers on their own stack frames, dead once the loop is idle again. From the
// loop's own shallow frame the stack below is wiped then; once for any number of calls.
inline void wipe_stack_when_idle() {
  static bool pending = false;  // the main thread's only
  if (pending) return;
  pending = true;
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer) -> gboolean {
        pending = false;
        memory::wipe_stack(256 * 1024);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

}  // namespace velmora::shell
