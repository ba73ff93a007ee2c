// What the platform's biometric bridge confirmed, as the vault learns of it.
#include "bridges/biometric_confirmations.h"

#include <gtest/gtest.h>

#include <deque>

namespace velmora {
namespace {

// A platform bridge that answers as the test scripts it, at once.
class ScriptedPlatform final : public Bridge {
 public:
  // Answers are used in order, one per call other than "status", so each such call needs an answer
  // queued first.
  std::deque<Result<Json>> answers;
  std::string_view name() const override { return "biometric"; }
  void call(std::string_view method, const Json&, Reply reply) override {
    // "status" is answered on the spot and leaves the script untouched.
    if (method == "status") return reply(Json{{"isAvailable", true}, {"biometryType", 2}});
    auto next = std::move(answers.front());
    answers.pop_front();
    // The reply runs before call returns, and the helper below relies on that.
    reply(std::move(next));
  }
};

// The reply is captured into out, which works only because the bridge answers synchronously. If no
// reply comes, the "<no answer>" failure is what returns.
Result<Json> call(Bridge& b, std::string_view method, Json args = Json::object()) {
  Result<Json> out = fail("<no answer>");
  b.call(method, args, [&](Result<Json> r) { out = std::move(r); });
  return out;
}

TEST(BiometricConfirmations, OnlyASuccessfulAuthenticationTheBridgeAnsweredCountsAndOnlyOnce) {
  // The test and the wrapping bridge share the confirmations, and take() both reports a pending
  // confirmation and consumes it.
  auto confirmations = std::make_shared<BiometricConfirmations>();
  auto platform = std::make_unique<ScriptedPlatform>();
  auto* script = platform.get();
  auto bridge = confirming_biometric(std::move(platform), confirmations);
  EXPECT_EQ(bridge->name(), "biometric");

  // "status" records nothing. A failed authenticate passes its error through unchanged and records
  // nothing either.
  EXPECT_TRUE(call(*bridge, "status"));
  EXPECT_FALSE(confirmations->take());
  script->answers.push_back(fail("User canceled the operation"));
  EXPECT_EQ(call(*bridge, "authenticate", {{"reason", "r"}}).error(), "User canceled the operation");
  EXPECT_FALSE(confirmations->take());

  // A successful authenticate returns the platform's answer as is and records one confirmation,
  // which take() yields only once.
  script->answers.push_back(Json(nullptr));
  EXPECT_EQ(call(*bridge, "authenticate", {{"reason", "r"}}), Json(nullptr));
  EXPECT_TRUE(confirmations->take());
  EXPECT_FALSE(confirmations->take());

  script->answers.push_back(Json(nullptr));
  // An authenticate without a reason argument still confirms, and forget() drops the pending
  // confirmation unused.
  ASSERT_TRUE(call(*bridge, "authenticate"));
  confirmations->forget();
  EXPECT_FALSE(confirmations->take());
}

TEST(BiometricConfirmations, AConfirmationOlderThanTheWindowCountsForNothing) {
  using namespace std::chrono_literals;
  // With a 1 ms window, the loop busy-waits on the same clock until more than 2 ms have passed, so
  // take() finds the confirmation expired.
  BiometricConfirmations confirmations(1ms);
  confirmations.confirmed();
  const auto at = BiometricConfirmations::Clock::now();
  while (BiometricConfirmations::Clock::now() - at <= 2ms) {
  }
  EXPECT_FALSE(confirmations.take());
  // Without an argument, the window is kBiometricWindow, ten seconds.
  EXPECT_EQ(kBiometricWindow, 10s);
}

}  // namespace
}  // namespace velmora
