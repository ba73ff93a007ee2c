// Bridge calls outside the grants are refused before any bridge code runs.
#include <gtest/gtest.h>

#include "app/grants.h"
#include "support/dispatcher.h"

namespace velmora {
namespace {

using testing::call;

// Counts every call that reaches it and answers "reached", so a count of zero proves the
// dispatcher refused the call before any bridge code ran.
class Recording final : public Bridge {
 public:
  explicit Recording(std::string_view n, int& calls) : name_(n), calls_(calls) {}
  std::string_view name() const override { return name_; }
  void call(std::string_view, const Json&, Reply reply) override {
    ++calls_;
    reply(Json("reached"));
  }

 private:
  // Only a view: the name passed in must outlive the bridge, as the string literals below do.
  std::string_view name_;
  // One counter shared by all five bridges.
  int& calls_;
};

TEST(Grants, UngrantedCallsNeverReachTheBridge) {
  int calls = 0;
  Dispatcher d(AppHandle(), testing::pool());
  for (const char* n : {"vault", "store", "fs", "biometric", "window"}) d.add_bridge(std::make_unique<Recording>(n, calls));

  // Beyond ungranted methods, the list holds near misses: a trailing space, a capital letter, a
  // bridge name alone, an empty method and an empty bridge name.
  for (const char* refused : {"vault.remove_store_record", "vault.destroy", "vault.remove_secret", "vault.unload",
                              "store.delete", "store.clear", "fs.remove", "fs.read_file", "fs.write_text_file",
                              "biometric.set_data", "window.close", "vault.initialize ", "Vault.initialize", "vault",
                              "vault.", ".initialize"}) {
    auto r = call(d, std::string("bridge:") + refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_NE(r.error().find("not allowed"), std::string::npos) << r.error();
    // The grant check itself takes the name without the `bridge:` prefix.
    EXPECT_FALSE(bridge_call_granted(refused)) << refused;
  }
  EXPECT_EQ(calls, 0);

  for (const char* granted : {"vault.initialize", "vault.save_store_record", "store.set", "fs.write_file",
                              "biometric.authenticate", "window.toggle_maximize"})
    EXPECT_EQ(call(d, std::string("bridge:") + granted), Json("reached")) << granted;
  // Each of the six granted calls reached its bridge exactly once.
  EXPECT_EQ(calls, 6);
}

}  // namespace
}  // namespace velmora
