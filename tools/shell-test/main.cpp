// Test build of the window shell: the shipped application reads no arguments, this one lets
// WebKitWebDriver drive it (--automation) on a data folder of the test's choosing.
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "shell/window_shell.h"

int main(int argc, char** argv) {
  velmora::shell::ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    else if (std::strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) options.data_dir = argv[++i];
  }
  // The page's own storage (local storage, the engine's databases) goes with the test's data
  // folder too: in the user's one it would carry one run's choices, a language say, into the next.
  if (!options.data_dir.empty())
    ::setenv("XDG_DATA_HOME", (std::filesystem::absolute(options.data_dir) / ".web-data").c_str(), 1);
  velmora::shell::run(options);
}
