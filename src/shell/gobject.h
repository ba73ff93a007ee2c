#pragma once
#include <glib-object.h>

#include <utility>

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

 private:
  gchar* s_;
};

// Runs a function on the main context (the thread of the event loop).
template <class F>
void on_main(F&& f) {
  auto* heap = new std::decay_t<F>(std::forward<F>(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::decay_t<F>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::decay_t<F>*>(p); });
}

}  // namespace velmora::shell
