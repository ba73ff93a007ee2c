// The one helper every file the application writes goes through.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The first write, given no mode, leaves the file at 0600. A second write with 0644 replaces both
// the content and the mode, and an empty content is accepted.
TEST(AtomicFile, ReplacesWholeWithTheGivenModeAndLeavesNoTemporary) {
  testing::TempDir tmp;
  auto p = tmp.path() / "f.json";
  ASSERT_TRUE(files::write_atomic(p, std::string_view("one")));
  EXPECT_EQ(testing::slurp(p), "one");
  EXPECT_EQ(testing::mode_of(p), 0600u);
  ASSERT_TRUE(files::write_atomic(p, std::string_view(""), 0644));
  EXPECT_EQ(testing::slurp(p), "");
  EXPECT_EQ(testing::mode_of(p), 0644u);
  // Exactly one entry must remain in the folder, f.json, so neither write left a temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// The target is a folder that still holds a child, so the replace must fail and change nothing.
TEST(AtomicFile, AFailedReplaceKeepsThePreviousStateAndCleansUp) {
  testing::TempDir tmp;
  // The rename cannot take the place of a non-empty folder.
  fs::create_directories(tmp.path() / "busy" / "inside");
  auto r = files::write_atomic(tmp.path() / "busy", std::string_view("new"));
  ASSERT_FALSE(r);
  // The error text carries "Failed to write"; streaming it into the failure message shows the
  // actual text when the check misses.
  EXPECT_NE(r.error().find("Failed to write"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(tmp.path() / "busy" / "inside"));
  // Only "busy" remains, with its child, so the failed write removed whatever it created beside
  // the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  // A missing parent folder and ".." as the target both fail.
  EXPECT_FALSE(files::write_atomic(tmp.path() / "missing" / "f", std::string_view("x")));
  EXPECT_FALSE(files::write_atomic(tmp.path() / "..", std::string_view("x")));
}

// A file exactly as large as the limit is read whole, and one byte over the limit is refused. A
// folder and a missing path fail with errors that name the cause.
TEST(AtomicFile, ReadFileKeepsToItsLimit) {
  testing::TempDir tmp;
  testing::spit(tmp.path() / "f", std::string(100, 'a'));
  EXPECT_EQ(files::read_file(tmp.path() / "f", 100)->size(), 100u);
  EXPECT_FALSE(files::read_file(tmp.path() / "f", 99));
  EXPECT_NE(files::read_file(tmp.path(), 10).error().find("directory"), std::string::npos);
  EXPECT_NE(files::read_file(tmp.path() / "none", 10).error().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace velmora
