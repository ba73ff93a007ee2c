#pragma once
#include <string>
#include <string_view>

#include "bridges/bridge.h"

namespace velmora {

// A bridge that is registered in its place of the order but offers the page no call here
// (the shell and opener work through the window itself).
class QuietBridge final : public Bridge {
 public:
  explicit QuietBridge(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  void call(std::string_view method, const Json&, Reply reply) override {
    reply(fail("unknown " + std::string(name_) + " call " + std::string(method)));
  }

 private:
  std::string_view name_;
};

}  // namespace velmora
