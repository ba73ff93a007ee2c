#pragma once
#include <filesystem>
#include <memory>

#include "app/dispatch.h"
#include "app/startup.h"
#include "shell/window_state.h"

namespace velmora::shell {

struct ShellOptions {
  // Lets WebKitWebDriver drive the window (test builds only).
  bool automation = false;
  // Test builds put the data folder elsewhere; the application uses the XDG data folder.
  std::filesystem::path data_dir;
};

// The platform's bridges: dialogs, opener, biometrics and the window itself.
PlatformBridges make_platform_bridges(std::shared_ptr<WindowState> state);

// Creates the window "main" and starts loading the embedded page; the caller runs the loop.
void open_window(const AppContext& context, Dispatcher& dispatcher, std::shared_ptr<WindowState> state,
                 ShellOptions options = {});

// Opens the window "main" on the embedded page and runs the event loop until it closes.
int run_window(const AppContext& context, Dispatcher& dispatcher, std::shared_ptr<WindowState> state,
               ShellOptions options = {});

// The settings file and its key that keep the colour the page last gave the window; the page
// writes it, the shell reads it as it starts.
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kWindowColourKey = "window_background";

// The colour the window shows before the page has loaded: the kept one, else white (a first run
// starts light, as the page does without a stored theme on a light system).
GdkRGBA start_background(const AppHandle& app);

// Whether a background is dark enough for light ink.
bool is_dark_background(const GdkRGBA& colour);

// The colour the window paints beneath the view from its next frame on.
void set_window_background(WindowState& state, const GdkRGBA& colour);

// Draws the window buttons for a dark page or a light one.
void set_window_buttons_dark(bool dark);

// The application's whole start-up: bridges, context, migrations, then the window.
[[noreturn]] void run(ShellOptions options = {});

}  // namespace velmora::shell
