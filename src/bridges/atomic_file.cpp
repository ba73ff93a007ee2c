/*
 * Writes files through a temporary sibling that is synced and then renamed over the target, and
 * reads whole files under a size limit. Error texts carry strerror's words with the errno number.
 */
#include "bridges/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmora::files {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// write may take fewer bytes than asked, so the loop resumes at the offset, and it retries after a
// signal interruption.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Removes the temporary file unless the rename took it.
struct TempGuard {
  std::string path;
  bool armed = true;
  ~TempGuard() {
    if (armed) ::unlink(path.c_str());
  }
};

}  // namespace

Result<void> write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return fail("invalid file path: " + path.string());
  // The temporary file sits in the target's own directory, so the rename never crosses a
  // filesystem.
  std::string tmpl = (dir / ("." + name + ".tmp-XXXXXX")).string();
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail("Failed to write " + path.string() + ": " + os_error(errno));
  TempGuard guard{tmpl};
  auto failed = [&](int err) { return fail("Failed to write " + path.string() + ": " + os_error(err)); };
  // mkostemp creates the file with mode 0600; fchmod gives it the requested mode before any data
  // goes in.
  if (::fchmod(fd.get(), mode) != 0) return failed(errno);
  if (auto r = write_all(fd.get(), bytes); !r) return fail("Failed to write " + path.string() + ": " + r.error());
  // Syncing before the rename keeps the name from pointing at data not yet on disk.
  if (::fsync(fd.get()) != 0) return failed(errno);
  // Closed by hand so that a failing close is reported; reset ignores close's result.
  int fd_raw = fd.release();
  if (::close(fd_raw) != 0) return failed(errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return failed(errno);
  guard.armed = false;
  // The rename is durable only once the folder's entry is on disk.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return failed(errno);
  // EINVAL from a directory fsync is passed over; any other failure here returns an error although
  // the file is already in place.
  if (::fsync(dfd.get()) != 0 && errno != EINVAL) return failed(errno);
  return {};
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  return write_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  // open succeeds on a directory, so one is refused here with the EISDIR text.
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) break;
    // Checked before appending, so a file of exactly limit bytes is read and one byte more fails.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return fail("file is larger than " + std::to_string(limit) + " bytes");
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace velmora::files
