/*
 * Two bridges that only read: "path" answers the data folder through the handle stored at setup,
 * and "app" answers the version and product name from the settings constants. Each replies at
 * once, before call returns, and fails any other method with its name.
 */
#include "base/settings.h"
#include "bridges/core_bridges.h"

namespace velmora {

namespace {

class PathBridge final : public Bridge {
 public:
  std::string_view name() const override { return "path"; }
  Result<void> setup(const AppHandle& app) override {
    app_ = app;
    return {};
  }
  void call(std::string_view method, const Json&, Reply reply) override {
    if (method != "app_data_dir") return reply(fail("unknown path call " + std::string(method)));
    // A folder that cannot be found reaches the page as that error's text, not as an empty path.
    auto dir = app_.data_dir();
    if (!dir) return reply(fail(dir.error()));
    reply(Json(dir->string()));
  }

 private:
  // Copied in setup, the only place it is set.
  AppHandle app_;
};

class AppBridge final : public Bridge {
 public:
  std::string_view name() const override { return "app"; }
  void call(std::string_view method, const Json&, Reply reply) override {
    if (method == "version") return reply(Json(std::string(settings::kVersion)));
    if (method == "name") return reply(Json(std::string(settings::kProductName)));
    reply(fail("unknown app call " + std::string(method)));
  }
};

}  // namespace

std::unique_ptr<Bridge> make_path_bridge() { return std::make_unique<PathBridge>(); }
std::unique_ptr<Bridge> make_app_bridge() { return std::make_unique<AppBridge>(); }

}  // namespace velmora
