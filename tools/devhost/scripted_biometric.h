#pragma once
// A biometric stand-in for the dev host, so that the browser tests can script prompts; never in the
// shipped application.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridges/bridge.h"

namespace velmora {

// A biometric bridge whose answers a test sets: availability, type and the outcome of each
// coming prompt (true = confirmed; an empty queue confirms).
class ScriptedBiometrics final : public Bridge {
 public:
  struct Script {
    bool available = false;
    int type = 0;
    std::deque<bool> outcomes;
  };
  std::string_view name() const override { return "biometric"; }
  void call(std::string_view method, const Json& args, Reply reply) override;

  void set_script(Script s);
  std::vector<std::string> prompts() const;  // reasons shown so far

 private:
  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::string> prompts_;
};

}  // namespace velmora
