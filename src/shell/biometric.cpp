#include "shell/biometric.h"

namespace velmora::shell {

namespace {
class UnavailableBiometrics final : public Bridge {
 public:
  std::string_view name() const override { return "biometric"; }
  void call(std::string_view method, const Json&, Reply reply) override {
    if (method == "status") return reply(Json{{"isAvailable", false}, {"biometryType", 0}, {"error", "Biometry is not available on this device"}});
    if (method == "authenticate") return reply(fail("Biometry is not available on this device"));
    reply(fail("unknown biometric call " + std::string(method)));
  }
};
}  // namespace

std::unique_ptr<Bridge> make_system_biometric_bridge() { return std::make_unique<UnavailableBiometrics>(); }

}  // namespace velmora::shell
