/*
 * File helpers built on POSIX calls. An atomic write stages the bytes in a hidden temporary file
 * beside the target, syncs it, renames it over the target and syncs the folder. A start-up sweep
 * deletes temporary files whose names match the pattern the write uses, and a bounded read loads a
 * whole file. Failures come back as Results carrying the system's error text.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace velmora::files {

namespace {

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A write interrupted by a signal is retried; a short write advances done and loops for the
    // rest.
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


// write_atomic builds its template from these two values and is_temporary checks the same shape,
// so both must change together.
constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempSuffix = 6;  // the XXXXXX of mkostemp

// "." + target name + ".tmp-" + six characters: the temporary file of one write.
bool is_temporary(std::string_view name) {
  // For a target "a", the shortest such name is ".a.tmp-" plus six characters: 1 + 1 + 5 + 6 = 13
  // bytes.
  if (name.size() < 1 + 1 + kTempMark.size() + kTempSuffix || name.front() != '.') return false;
  std::string_view mark = name.substr(name.size() - kTempSuffix - kTempMark.size(), kTempMark.size());
  if (mark != kTempMark) return false;
  for (char c : name.substr(name.size() - kTempSuffix))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::size_t remove_interrupted_writes(const std::filesystem::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Matching entries that are not regular files, or that are symbolic links, are skipped; an
    // error from those checks sets ec, which ends the loop.
    if (!is_temporary(it->path().filename().string()) || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<void> write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return fail("invalid file path: " + path.string());
  std::string tmpl = (dir / ("." + name + std::string(kTempMark) + std::string(kTempSuffix, 'X'))).string();
  // mkostemp replaces the six X's in place, so tmpl then holds the real temporary name that the
  // guard and the rename use.
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail("Failed to write " + path.string() + ": " + os_error(errno));
  TempGuard guard{tmpl};
  auto failed = [&](int err) { return fail("Failed to write " + path.string() + ": " + os_error(err)); };
  if (::fchmod(fd.get(), mode) != 0) return failed(errno);
  if (auto r = write_all(fd.get(), bytes); !r) return fail("Failed to write " + path.string() + ": " + r.error());
  if (::fsync(fd.get()) != 0) return failed(errno);
  int fd_raw = fd.release();
  if (::close(fd_raw) != 0) return failed(errno);
  // Within one folder, rename replaces the target in one step; after it succeeds the temporary
  // name no longer exists, so the guard is disarmed.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return failed(errno);
  guard.armed = false;
  // The rename is durable only once the folder's entry is on disk.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return failed(errno);
  // Some file systems answer EINVAL to fsync on a folder; that case counts as success.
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
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) break;
    // The check runs before each chunk is appended, so a file of exactly limit bytes is read and
    // one byte more fails.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return fail("file is larger than " + std::to_string(limit) + " bytes");
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace velmora::files
