#pragma once
// Drives the real command table in-process, the way the page does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/dispatch.h"
#include "app/task_pool.h"

namespace velmora::testing {

inline TaskPool& pool() {
  static TaskPool p(2);
  return p;
}

// A "main" command answers before invoke returns.
inline Result<Json> call(Dispatcher& d, std::string_view name, const Json& args = Json::object()) {
  std::optional<Result<Json>> out;
  d.invoke(name, args, [&](Result<Json> r) { out = std::move(r); });
  if (!out) return fail("<no synchronous answer>");
  return *out;
}

// A private folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::testing
