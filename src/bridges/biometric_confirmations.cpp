/*
 * Records when a biometric authentication last succeeded and lets one later check use that success
 * once. The wrapper bridge passes every call to the platform bridge and, for a successful
 * "authenticate", stamps the time before the reply goes out.
 */
#include "bridges/biometric_confirmations.h"

namespace velmora {

void BiometricConfirmations::confirmed() {
  std::lock_guard lock(mutex_);
  at_ = Clock::now();
}

bool BiometricConfirmations::take() {
  std::lock_guard lock(mutex_);
  // The window is inclusive, and the stamp is cleared whether or not it was recent, so each
  // success answers at most one take.
  const bool recent = at_ && Clock::now() - *at_ <= window_;
  at_.reset();
  return recent;
}

void BiometricConfirmations::forget() {
  std::lock_guard lock(mutex_);
  at_.reset();
}

namespace {

class ConfirmingBiometric final : public Bridge {
 public:
  ConfirmingBiometric(std::unique_ptr<Bridge> platform, std::shared_ptr<BiometricConfirmations> confirmations)
      : platform_(std::move(platform)), confirmations_(std::move(confirmations)) {}
  std::string_view name() const override { return platform_->name(); }
  Result<void> setup(const AppHandle& app) override { return platform_->setup(app); }
  void page_replaced() override { platform_->page_replaced(); }

  void call(std::string_view method, const Json& args, Reply reply) override {
    if (method != "authenticate") return platform_->call(method, args, std::move(reply));
    // The callback holds its own shared pointer, so the record stays alive if the reply arrives
    // after the bridge is gone.
    platform_->call(method, args, [confirmations = confirmations_, reply = std::move(reply)](Result<Json> r) {
      if (r) confirmations->confirmed();
      reply(std::move(r));
    });
  }

 private:
  std::unique_ptr<Bridge> platform_;
  std::shared_ptr<BiometricConfirmations> confirmations_;
};

}  // namespace

std::unique_ptr<Bridge> confirming_biometric(std::unique_ptr<Bridge> platform,
                                             std::shared_ptr<BiometricConfirmations> confirmations) {
  return std::make_unique<ConfirmingBiometric>(std::move(platform), std::move(confirmations));
}

}  // namespace velmora
