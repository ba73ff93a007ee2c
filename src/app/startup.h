#pragma once
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/assets.h"
#include "app/dispatch.h"
#include "base/fatal.h"

namespace velmora {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Velmora";
  int width = 1200, height = 800;
  int min_width = 800, min_height = 600;
  int buttons_x = 12, buttons_y = 26;  // the window buttons over the page's own top bar
  bool transparent = true;
};

// Everything the shell needs about the application, fixed at build time.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  WindowConfig window;
  std::string csp;
  std::span<const Asset> assets;
};

AppContext make_context(std::span<const Asset> assets);
// Builds the context on a thread with an 8 MiB stack; exits with 101 when that fails.
AppContext build_context_on_large_stack(std::span<const Asset> assets);

// The bridges that need the platform; the core adds the others around them in the fixed order:
// sql, shell, store, fs, dialog, opener, biometric, vault (then path, app, window).
struct PlatformBridges {
  std::unique_ptr<Bridge> shell;
  std::unique_ptr<Bridge> dialog;
  std::unique_ptr<Bridge> opener;
  std::unique_ptr<Bridge> biometric;
  std::unique_ptr<Bridge> window;
};
void register_bridges(Dispatcher& dispatcher, PlatformBridges platform);

// Uncaught exceptions end the process with status 101 too.
void install_terminate_handler();

// Keeps the process's memory to itself before any secret reaches it: it writes no core file,
// and no other process of the user may attach to it or read its memory.
void keep_memory_private();

}  // namespace velmora
