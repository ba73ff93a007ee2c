// The colour the window starts in, before its page has loaded: the one the page kept.
#include <gtest/gtest.h>

#include "shell/window_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velmora::shell {
namespace {

TEST(WindowBackground, StartsInTheKeptColourElseWhite) {
  struct Case {
    const char* file;  // settings.json, or none
    GdkRGBA expected;
  } cases[] = {
      {nullptr, {1, 1, 1, 1}},
      {R"j({"window_background": "#191919"})j", {25 / 255.0, 25 / 255.0, 25 / 255.0, 1}},
      {R"j({"window_background": "#ffffff", "vault_auth_mode": "password"})j", {1, 1, 1, 1}},
      {R"j({"window_background": "rgba(25, 25, 25, 0.2)"})j", {25 / 255.0, 25 / 255.0, 25 / 255.0, 1}},  // never see-through
      {R"j({"vault_auth_mode": "password"})j", {1, 1, 1, 1}},
      {R"j({"window_background": "no colour"})j", {1, 1, 1, 1}},
      {R"j({"window_background": 25})j", {1, 1, 1, 1}},
      {R"j({"window_background": )j", {1, 1, 1, 1}},  // a damaged file is the page's to report
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no settings file");
    testing::TempDir tmp;
    if (c.file) testing::spit(tmp.path() / "settings.json", c.file);
    const GdkRGBA got = start_background(AppHandle(tmp.path()));
    g_autofree char* shown = gdk_rgba_to_string(&got);
    EXPECT_TRUE(gdk_rgba_equal(&got, &c.expected)) << shown;
  }
}

TEST(WindowBackground, DarkColoursTakeLightInk) {
  EXPECT_TRUE(is_dark_background({25 / 255.0, 25 / 255.0, 25 / 255.0, 1}));
  EXPECT_FALSE(is_dark_background({1, 1, 1, 1}));
  EXPECT_FALSE(is_dark_background({0.98, 0.97, 0.95, 1}));
}

}  // namespace
}  // namespace velmora::shell
