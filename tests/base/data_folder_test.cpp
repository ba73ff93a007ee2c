// Where the application keeps its files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "base/handle.h"
#include "base/settings.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

// Sets an environment variable for one scope.
class Env {
 public:
  // Any earlier value is kept before the change, and a null value unsets the variable, so the
  // destructor can restore the exact prior state: the old text, or unset if there was none. name_
  // keeps only the pointer, so the name must outlive the guard.
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~Env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An absolute XDG_DATA_HOME wins. An unset, empty or relative one falls back to HOME/.local/share,
// and with neither variable set data_dir() is empty.
TEST(DataFolder, XdgDataHomeElseLocalShareJoinedWithTheIdentifier) {
  const std::string id(settings::kIdentifier);
  {
    Env home("HOME", "/home/ana"), xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(AppHandle::from_environment().data_dir(), std::filesystem::path("/data/xdg/" + id));
  }
  // Both guards are destroyed at the end of each pass, so every case starts from the restored
  // environment.
  for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    Env home("HOME", "/home/ana"), xdg("XDG_DATA_HOME", ignored);
    EXPECT_EQ(AppHandle::from_environment().data_dir(), std::filesystem::path("/home/ana/.local/share/" + id));
  }
  Env home("HOME", nullptr), xdg("XDG_DATA_HOME", nullptr);
  EXPECT_FALSE(AppHandle::from_environment().data_dir());
}

// The "share" parent does not exist yet, so ensure_data_dir must create parents too. It leaves the
// folder at 0700, and a second call on the existing folder still succeeds.
TEST(DataFolder, CreatedPrivateOnlyWhenNeeded) {
  testing::TempDir tmp;
  AppHandle app(tmp.path() / "share" / "app.velmora.invoice");
  ASSERT_TRUE(app.ensure_data_dir());
  EXPECT_EQ(testing::mode_of(tmp.path() / "share" / "app.velmora.invoice"), 0700u);
  EXPECT_TRUE(app.ensure_data_dir());
}

}  // namespace
}  // namespace velmora
