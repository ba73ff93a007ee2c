#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "base/handle.h"
#include "base/json.h"
#include "base/result.h"

namespace velmora {

// Sends one call's answer back to the page. May be called from any thread, exactly once;
// the transport moves it to the thread it needs.
using Reply = std::function<void(Result<Json>)>;

// A platform service the page reaches as "bridge:<bridge>.<method>", within the grants.
class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual std::string_view name() const = 0;
  // Runs once at start-up, in registration order, on the main thread.
  virtual Result<void> setup(const AppHandle&) { return {}; }
  // Runs on the main thread; may answer later from another thread.
  virtual void call(std::string_view method, const Json& args, Reply reply) = 0;
  // The page that made the calls so far has gone: it reloaded or went elsewhere. What it left
  // open waiting for a later call of its own is given up. Runs on the main thread.
  virtual void page_replaced() {}
};

}  // namespace velmora
