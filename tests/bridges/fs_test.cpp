// Saving documents: bytes from the page go only where the user chose in a save dialog.
#include <gtest/gtest.h>

#include "bridges/core_bridges.h"
#include "bridges/fs_bridge.h"
#include "base/encoding.h"
#include "support/dispatcher.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::call;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    d.add_bridge(make_fs_bridge());
    ASSERT_TRUE(d.setup_bridges());
  }
  Result<Json> write(const fs::path& p, std::string_view bytes) {
    return call(d, "bridge:fs.write_file",
                {{"path", p.string()},
                 {"data", base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))}});
  }
  testing::TempDir tmp;
  Dispatcher d{AppHandle(tmp.path() / "data"), testing::pool()};
};

TEST_F(Files, WritesTheDecodedBytesWhereTheUserChose) {
  auto pdf = tmp.path() / "Invoice_INV-2025-0001.pdf";
  std::string bytes = std::string("%PDF-1.7\n\0\xff\x80 binary", 20);
  EXPECT_FALSE(write(pdf, bytes));  // not chosen yet
  EXPECT_FALSE(fs::exists(pdf));
  files::allow_user_chosen_path(pdf);
  ASSERT_EQ(write(pdf, bytes), Json(nullptr));
  EXPECT_EQ(testing::slurp(pdf), bytes);
  EXPECT_EQ(testing::mode_of(pdf), 0644u);

  // Saving again replaces the document and keeps the mode the user gave it.
  ::chmod(pdf.c_str(), 0640);
  ASSERT_TRUE(write(pdf, "second"));
  EXPECT_EQ(testing::slurp(pdf), "second");
  EXPECT_EQ(testing::mode_of(pdf), 0640u);
  ASSERT_TRUE(write(tmp.path() / "." / "Invoice_INV-2025-0001.pdf", "third"));
  EXPECT_EQ(testing::slurp(pdf), "third");
}

TEST_F(Files, BadInputLosesNothing) {
  auto pdf = tmp.path() / "Quote_A-2025-0001.pdf";
  files::allow_user_chosen_path(pdf);
  ASSERT_TRUE(write(pdf, "kept"));
  for (const char* data : {"not base64!", "QUJD=", "QUJ"})
    EXPECT_FALSE(call(d, "bridge:fs.write_file", {{"path", pdf.string()}, {"data", data}})) << data;
  EXPECT_FALSE(call(d, "bridge:fs.write_file", {{"path", pdf.string()}}));
  EXPECT_FALSE(call(d, "bridge:fs.write_file", {{"path", 3}, {"data", ""}}));
  EXPECT_EQ(testing::slurp(pdf), "kept");

  files::allow_user_chosen_path("relative.pdf");
  EXPECT_FALSE(write("relative.pdf", "x"));
  auto sibling = tmp.path() / "other.pdf";
  EXPECT_FALSE(write(sibling, "x"));
  EXPECT_FALSE(write(tmp.path() / "sub" / ".." / "other.pdf", "x"));
  EXPECT_FALSE(fs::exists(sibling));

  auto folder = tmp.path() / "folder.pdf";
  fs::create_directory(folder);
  files::allow_user_chosen_path(folder);
  EXPECT_FALSE(write(folder, "x"));
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(Files, SavingOverALinkUpdatesItsTarget) {
  auto target = tmp.path() / "real.pdf";
  auto link = tmp.path() / "link.pdf";
  testing::spit(target, "old");
  fs::create_symlink(target, link);
  files::allow_user_chosen_path(link);
  ASSERT_TRUE(write(link, "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::slurp(target), "new");
}

// The save dialog opens in the folder last saved to, while it is one, else in the documents
// folder, else at home; never in the process's working folder.
TEST_F(Files, TheSaveDialogOpensInAFolderOfTheUsers) {
  const auto home = tmp.path() / "home";
  const auto documents = home / "Documents";
  const auto invoices = home / "Invoices";
  fs::create_directories(documents);
  fs::create_directories(invoices);
  // No folder saved to that still exists: what an earlier save left behind is gone.
  const auto gone = tmp.path() / "gone";
  fs::create_directory(gone);
  files::allow_user_chosen_path(gone / "Invoice.pdf");
  fs::remove(gone);

  struct Case {
    const char* what;
    fs::path documents;
    fs::path expected;
  };
  for (const Case& c : {Case{"documents folder", documents, documents},
                        Case{"no documents folder named", "", home},
                        Case{"documents folder missing", home / "Dokumente", home},
                        Case{"documents folder is a file", tmp.path() / "file", home}}) {
    if (c.documents == tmp.path() / "file") testing::spit(c.documents, "x");
    EXPECT_EQ(files::save_dialog_folder(c.documents, home), c.expected) << c.what;
  }

  // Once the user saved somewhere, the next dialog opens there, until that folder is gone.
  files::allow_user_chosen_path(invoices / "sub" / ".." / "Quote_A-2026-0001.pdf");
  EXPECT_EQ(files::save_dialog_folder(documents, home), invoices);
  files::allow_user_chosen_path("relative/Quote.pdf");
  EXPECT_EQ(files::save_dialog_folder(documents, home), invoices);
  fs::remove(invoices);
  EXPECT_EQ(files::save_dialog_folder(documents, home), documents);
}

}  // namespace
}  // namespace velmora
