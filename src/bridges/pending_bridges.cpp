// Stand-ins until the store, file and vault bridges land.
#include "bridges/core_bridges.h"

namespace velmora {

namespace {
class Pending final : public Bridge {
 public:
  // name_ is a view; the factories below pass string literals, which outlive the bridge.
  explicit Pending(std::string_view n) : name_(n) {}
  std::string_view name() const override { return name_; }
  void call(std::string_view method, const Json&, Reply reply) override {
    // Every method fails, naming bridge and method, as in "store.get is not available yet".
    reply(fail(std::string(name_) + "." + std::string(method) + " is not available yet"));
  }

 private:
  std::string_view name_;
};
}  // namespace

std::unique_ptr<Bridge> make_store_bridge() { return std::make_unique<Pending>("store"); }
std::unique_ptr<Bridge> make_fs_bridge() { return std::make_unique<Pending>("fs"); }
// The hash is taken but not used.
std::unique_ptr<Bridge> make_vault_bridge(VaultPasswordHash) { return std::make_unique<Pending>("vault"); }

}  // namespace velmora
