#pragma once
#include <filesystem>

#include "base/result.h"

namespace velmora {

// What the shell hands to commands that need the application's folders.
class AppHandle {
 public:
  // The application data folder: $XDG_DATA_HOME (else ~/.local/share) joined with the identifier.
  static AppHandle from_environment();
  explicit AppHandle(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  AppHandle() = default;

  // Fails with the path service's text when no folder can be named.
  Result<std::filesystem::path> data_dir() const;
  // Creates the folder (mode 0700) when missing; fails, naming it, when it is read-only.
  Result<std::filesystem::path> ensure_data_dir() const;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace velmora
