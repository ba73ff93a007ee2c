/*
 * Answers bridge calls from a test-set script: "status" reports availability and type,
 * "authenticate" records its reason and consumes the next queued outcome, and other methods fail;
 * one mutex guards the script and the recorded reasons, and every reply is sent only after it is
 * released.
 */
#include "scripted_biometric.h"

namespace velmora {

void ScriptedBiometrics::call(std::string_view method, const Json& args, Reply reply) {
  std::unique_lock lock(mutex_);
  if (method == "status") {
    Json status = {{"isAvailable", script_.available}, {"biometryType", script_.type}};
    lock.unlock();
    return reply(status);
  }
  if (method == "authenticate") {
    // The reason is recorded even when the prompt then fails as unavailable.
    prompts_.push_back(args.value("reason", std::string()));
    if (!script_.available) {
      lock.unlock();
      return reply(fail("Biometry is not available on this device"));
    }
    bool ok = true;
    // An empty queue confirms: with outcomes {false}, the first prompt fails and every later one
    // succeeds.
    if (!script_.outcomes.empty()) {
      ok = script_.outcomes.front();
      script_.outcomes.pop_front();
    }
    lock.unlock();
    return ok ? reply(Json(nullptr)) : reply(fail("User canceled the operation"));
  }
  lock.unlock();
  reply(fail("unknown biometric call " + std::string(method)));
}

void ScriptedBiometrics::set_script(Script s) {
  std::lock_guard lock(mutex_);
  script_ = std::move(s);
}

std::vector<std::string> ScriptedBiometrics::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

}  // namespace velmora
