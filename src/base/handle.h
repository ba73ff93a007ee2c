#pragma once
#include <atomic>
#include <filesystem>
#include <memory>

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
  // Takes the group's and others' access away from an existing folder, as a new one is made. A
  // folder that is a symbolic link is left as the user made it, and so is one this user may not
  // change (a file system without modes).
  void narrow_data_dir() const;

  // Once the process has begun to close: long work (a sync run) stops at its next safe point.
  // Copies of a handle share this.
  bool closing() const { return closing_->load(std::memory_order_acquire); }
  void begin_closing() const { closing_->store(true, std::memory_order_release); }

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velmora
