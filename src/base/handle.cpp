/*
 * Resolves and prepares the per-user application data folder. The base comes from XDG_DATA_HOME or
 * HOME, and an empty path becomes an error. ensure_data_dir creates the folder and checks that it
 * is writable, and narrow_data_dir strips group and other permission bits from it.
 */
#include "base/handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "base/unique_fd.h"

namespace velmora {

AppHandle AppHandle::from_environment() {
  std::filesystem::path base;
  // XDG_DATA_HOME is used only when it is an absolute path; an unset, empty or relative value
  // falls back to HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  }
  // With neither variable usable, the handle holds an empty path, which data_dir turns into an
  // error.
  if (base.empty()) return AppHandle{};
  return AppHandle(base / std::string(settings::kIdentifier));
}

Result<std::filesystem::path> AppHandle::data_dir() const {
  if (data_dir_.empty()) return fail("unknown path: the application data folder cannot be resolved (no HOME)");
  return data_dir_;
}

Result<std::filesystem::path> AppHandle::ensure_data_dir() const {
  auto dir = data_dir();
  if (!dir) return dir;
  std::error_code ec;
  if (!std::filesystem::is_directory(*dir, ec)) {
    // Parents are created with default modes and their errors ignored; only the final folder is
    // made with 0700, and EEXIST covers a folder created in the meantime.
    std::filesystem::create_directories(dir->parent_path(), ec);
    if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST)
      return fail("failed to create " + dir->string() + ": " + std::strerror(errno));
  }
  // Said plainly here; SQLite would only report that it is "unable to open database file".
  if (::faccessat(AT_FDCWD, dir->c_str(), W_OK | X_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS))
    return fail("the application data folder " + dir->string() + " is read-only: " + std::strerror(errno));
  return dir;
}

void AppHandle::narrow_data_dir() const {
  if (data_dir_.empty()) return;
  // Opened without following a link, so that the mode changed is the folder's own.
  UniqueFd fd(::open(data_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat st{};
  // For example, a folder with mode 0755 becomes 0700; one already at 0700 is left alone, and a
  // failing fchmod is ignored.
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 0700);
}

}  // namespace velmora
