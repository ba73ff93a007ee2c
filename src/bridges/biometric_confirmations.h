#pragma once
// Whether the user confirmed themselves with biometrics a moment ago, as the platform's own
// biometric bridge reported it: the vault bridge asks before it opens the biometric vault, whose
// password the page bundle carries and so proves nothing.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "bridges/bridge.h"

namespace velmora {

// How long after a successful authentication the biometric vault may be opened: the sign-in
// and set-up screens open it at once.
inline constexpr std::chrono::seconds kBiometricWindow{10};

class BiometricConfirmations {
 public:
  using Clock = std::chrono::steady_clock;
  explicit BiometricConfirmations(Clock::duration window = kBiometricWindow) : window_(window) {}

  // The platform's bridge answered a successful authentication just now.
  void confirmed();
  // True once for each confirmation within the window: one authentication opens the vault once.
  bool take();
  // Sign-out: a confirmation from before it counts for nothing.
  void forget();

 private:
  const Clock::duration window_;
  std::mutex mutex_;
  std::optional<Clock::time_point> at_;
};

// The platform's biometric bridge, telling `confirmations` of each successful authentication
// it answers. Nothing else about it changes.
std::unique_ptr<Bridge> confirming_biometric(std::unique_ptr<Bridge> platform,
                                             std::shared_ptr<BiometricConfirmations> confirmations);

}  // namespace velmora
