// What bridge set-up reports about the data folder, and the small information bridges the page reads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bridges/core_bridges.h"
#include "support/dispatcher.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::call;

// What set-up reports for a data folder it may not write, seen by a user who is not root (root
// may write anywhere): the child process answers the texts through a pipe.
std::string setup_errors_as_user(const std::filesystem::path& dir) {
  int out[2];
  if (::pipe(out) != 0) return "<no pipe>";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string text;
    if (auto r = AppHandle(dir).ensure_data_dir(); !r) text += r.error();
    text += "\n";
    auto sql = make_sql_bridge(migrations::all(), "sqlite:invoice.db");
    if (auto r = sql->setup(AppHandle(dir)); !r) text += r.error();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

TEST(DataFolder, AReadOnlyFolderIsNamedAsSuch) {
  testing::TempDir tmp;
  std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
  const auto dir = tmp.path() / "app.velmora.invoice";
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms(0555));
  const std::string expected = "the application data folder " + dir.string() + " is read-only: Permission denied";
  EXPECT_EQ(setup_errors_as_user(dir), expected + "\n" + expected);
  std::filesystem::permissions(dir, std::filesystem::perms(0700));
}

TEST(InfoBridges, VersionAndDataFolder) {
  testing::TempDir tmp;
  Dispatcher d(AppHandle(tmp.path()), testing::pool());
  d.add_bridge(make_path_bridge());
  d.add_bridge(make_app_bridge());
  ASSERT_TRUE(d.setup_bridges());
  EXPECT_EQ(call(d, "bridge:app.version"), Json("0.1.5"));
  EXPECT_EQ(call(d, "bridge:path.app_data_dir"), Json(tmp.path().string()));
}

}  // namespace
}  // namespace velmora
