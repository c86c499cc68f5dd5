/*
 * Runs install_package against real files in a temporary directory and checks what is left on disk
 * after a success, a refused check, a blocked save path and an unsuitable target. The fixture
 * writes a program with known text and mode before each test, and expect_untouched compares both
 * afterwards. The check callback runs after the new bytes are saved and before they replace the
 * program, so the first test looks at both files from inside it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testkit.hpp"
#include "updater/install.hpp"

namespace cv::updater {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::write_text;

class InstallPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(program_, "old program");
    // Mode 0751 differs from the usual mode of a new file, so an install that did not carry the
    // old mode over would show.
    fs::permissions(program_, fs::perms(0751));
  }
  void expect_untouched() const {
    EXPECT_EQ(read_text(program_), "old program");
    EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0751));
    // symlink_status does not follow links, so even a dangling link at the saved path counts as a
    // leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(saved_))) << "saved package left behind";
  }
  static Status pass(std::string_view) { return {}; }

  testkit::TempDir dir_;
  fs::path program_ = dir_ / "cindervox-launcher";
  fs::path saved_ = dir_ / "cindervox-launcher.update";
};

TEST_F(InstallPackage, ChecksTheSavedBytesThenRenamesThemOverTheProgram) {
  // Opened before the install, so the descriptor stays on the old inode whatever the path names
  // later.
  const int running = ::open(program_.c_str(), O_RDONLY);
  ASSERT_GE(running, 0);
  std::string checked;
  auto installed = install_package(program_, "new program", [&](std::string_view saved) {
    checked = saved;
    // At this point the bytes are on disk beside the program, and the program is still the old one.
    EXPECT_EQ(read_text(saved_), saved);
    EXPECT_EQ(read_text(program_), "old program");
    return Status{};
  });
  ASSERT_TRUE(installed) << installed.error().render();
  EXPECT_EQ(checked, "new program");
  EXPECT_EQ(read_text(program_), "new program");
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0751));
  EXPECT_FALSE(fs::exists(saved_));
  // The running program keeps its own file: it was replaced, not overwritten.
  char buf[32] = {};
  // Both program texts are 11 bytes long, so only the text comparison below tells them apart; the
  // zeroed buffer supplies the terminator it needs.
  EXPECT_EQ(::pread(running, buf, sizeof buf, 0), 11);
  EXPECT_EQ(std::string(buf), "old program");
  ::close(running);
}

TEST_F(InstallPackage, RefusedCheckLeavesTheProgramIntact) {
  auto installed = install_package(program_, "evil program",
                                   [](std::string_view) -> Status { return fail("signature verification failed"); });
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().render(), "signature verification failed");
  expect_untouched();
}

TEST_F(InstallPackage, LeftoverOrPlantedSavedFileIsReplacedNotFollowed) {
  write_text(dir_ / "victim", "victim");
  // Writing through this link would put the new bytes into victim, which is why its text is
  // checked afterwards.
  fs::create_symlink(dir_ / "victim", saved_);
  ASSERT_TRUE(install_package(program_, "new program", pass));
  EXPECT_EQ(read_text(dir_ / "victim"), "victim");
  EXPECT_EQ(read_text(program_), "new program");
}

TEST_F(InstallPackage, SavedFileThatCannotBeMadeFailsClosed) {
  // A directory with something in it cannot be removed by a plain unlink or rmdir, so the saved
  // file cannot take its place.
  fs::create_directories(saved_ / "inside");
  bool checked = false;
  auto installed = install_package(program_, "new program", [&](std::string_view) {
    checked = true;
    return Status{};
  });
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().render().starts_with("create cindervox-launcher.update")) << installed.error().render();
  EXPECT_FALSE(checked);
  // expect_untouched does not fit here, because the directory is still at the saved path.
  EXPECT_EQ(read_text(program_), "old program");
}

TEST_F(InstallPackage, ProgramThatIsNoRegularFileIsRefused) {
  fs::create_symlink(program_, dir_ / "link");
  fs::create_directory(dir_ / "folder");
  // The link leads to a valid program, so its refusal shows that the target itself is examined and
  // not what it points to.
  for (const fs::path& target : {dir_ / "link", dir_ / "folder", dir_ / "missing"}) {
    auto installed = install_package(target, "new program", pass);
    EXPECT_FALSE(installed) << target;
    EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".update"))) << target;
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  expect_untouched();
}

}  // namespace
}  // namespace cv::updater
