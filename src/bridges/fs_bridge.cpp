// "fs": whole-file writes of the documents the user saves.
#include "bridges/fs_bridge.h"

#include <sys/stat.h>

#include <mutex>
#include <set>

#include "base/atomic_file.h"
#include "bridges/core_bridges.h"
#include "base/encoding.h"

namespace velmora {

namespace files {

namespace {
// Guards both the chosen set and the last folder; every function below takes it.
std::mutex g_chosen_mutex;
// Paths are kept lexically normal, so "/d/./a.txt" and "/d/a.txt" match; nothing here removes an
// entry.
std::set<std::filesystem::path> g_chosen;
std::filesystem::path g_last_folder;

// The error_code overload makes a failed check return false instead of throwing.
bool is_folder(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && p.is_absolute() && std::filesystem::is_directory(p, ec);
}
}  // namespace

void allow_user_chosen_path(const std::filesystem::path& path) {
  // A relative path is dropped without notice, so it can never become writable.
  if (!path.is_absolute()) return;
  std::lock_guard lock(g_chosen_mutex);
  g_chosen.insert(path.lexically_normal());
  // For "/home/u/docs/./a.txt" this is "/home/u/docs".
  g_last_folder = path.lexically_normal().parent_path();
}

std::filesystem::path save_dialog_folder(const std::filesystem::path& documents, const std::filesystem::path& home) {
  std::filesystem::path last;
  {
    std::lock_guard lock(g_chosen_mutex);
    last = g_last_folder;
  }
  // The folder is copied under the lock and checked after it, so a slow disk never holds the
  // mutex.
  if (is_folder(last)) return last;
  if (is_folder(documents)) return documents;
  return home;
}

bool user_chosen_path_allowed(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  std::lock_guard lock(g_chosen_mutex);
  // Only a lexical match counts: the same file reached through another spelling or a link is
  // refused.
  return g_chosen.contains(path.lexically_normal());
}

}  // namespace files

namespace {

constexpr std::size_t kMaxDocumentBytes = 256 * 1024 * 1024;

class FsBridge final : public Bridge {
 public:
  std::string_view name() const override { return "fs"; }
  void call(std::string_view method, const Json& args, Reply reply) override {
    // The reply is sent before call returns, on the calling thread.
    if (method == "write_file") return reply(write_file(args));
    reply(fail("unknown fs call " + std::string(method)));
  }

 private:
  static Result<Json> write_file(const Json& args) {
    // Arguments that are not an object give end iterators, so the checks below fail with the
    // `path` message.
    auto path_it = args.is_object() ? args.find("path") : args.end();
    auto data_it = args.is_object() ? args.find("data") : args.end();
    if (path_it == args.end() || !path_it->is_string()) return fail("fs.write_file: `path` must be a string");
    if (data_it == args.end() || !data_it->is_string()) return fail("fs.write_file: `data` must be Base64 text");
    std::filesystem::path path = path_it->get<std::string>();
    if (!files::user_chosen_path_allowed(path))
      return fail("fs.write_file: " + path.string() + " was not chosen in a save dialog");
    const auto& data = data_it->get_ref<const std::string&>();
    // Estimates the decoded size before decoding: 400 Base64 characters give 300 bytes.
    if (data.size() / 4 * 3 > kMaxDocumentBytes) return fail("fs.write_file: the document is too large");
    auto bytes = base64_decode(data);
    if (!bytes) return fail("fs.write_file: " + bytes.error());

    // Saving over a link updates what it points to, and an existing document keeps its mode.
    std::error_code ec;
    std::filesystem::path target = path.lexically_normal();
    // A link is replaced by its target; weakly_canonical resolves it even when that target does
    // not exist yet.
    if (std::filesystem::is_symlink(target, ec)) {
      auto resolved = std::filesystem::weakly_canonical(target, ec);
      if (ec) return fail("Failed to write " + path.string() + ": " + ec.message());
      target = resolved;
    }
    mode_t mode = 0644;
    struct stat st;
    // A new file gets 0644; an existing one keeps all of its permission bits, 07777 included.
    if (::stat(target.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return fail("Failed to write " + path.string() + ": not a regular file");
      mode = st.st_mode & 07777;
    }
    if (auto r = files::write_atomic(target, *bytes, mode); !r) return fail(r.error());
    // Success answers null.
    return Json(nullptr);
  }
};

}  // namespace

std::unique_ptr<Bridge> make_fs_bridge() { return std::make_unique<FsBridge>(); }

}  // namespace velmora
