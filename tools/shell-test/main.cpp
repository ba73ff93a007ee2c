// Test build of the window shell: the shipped application reads no arguments, this one lets
// WebKitWebDriver drive it (--automation) on a data folder of the test's choosing.
#include <cstring>
#include <string>

#include "shell/window_shell.h"

int main(int argc, char** argv) {
  velmora::shell::ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    else if (std::strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) options.data_dir = argv[++i];
  }
  velmora::shell::run(options);
}
