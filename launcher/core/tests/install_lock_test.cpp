/*
 * Takes install-folder locks in a temporary directory and checks who gets them and how a refusal
 * reads. The first test follows one lock from taking to release, the second makes the locking fail
 * on the file system itself. Both compare the whole rendered error, so its wording is part of what
 * they fix.
 */
#include <gtest/gtest.h>

#include <optional>

#include "install/index.hpp"
#include "install/lock.hpp"
#include "install/run.hpp"
#include "testkit.hpp"

namespace cv::install {
namespace {

TEST(FolderLock, OneHolderPerFolderUntilItLetsGo) {
  testkit::TempDir dir;
  const auto root = dir / "games" / "stable";
  std::optional<FolderLock> held;
  {
    auto first = lock_install_folder(root);
    ASSERT_TRUE(first) << first.error().render();
    // Moving the lock out of this scope shows that the hold goes with the object: the moved-from
    // one is destroyed at the brace and must not release the folder.
    held.emplace(std::move(*first));
  }
  EXPECT_TRUE(std::filesystem::exists(state_dir(root) / "lock"));

  auto second = lock_install_folder(root);
  ASSERT_FALSE(second);
  EXPECT_EQ(error_code(second.error()), "file-locked");
  EXPECT_EQ(second.error().render(),
            fmt::format("file-locked: {}: another installer is working in this folder", root.string()));
  EXPECT_TRUE(lock_install_folder(dir / "games" / "playtest"));

  held.reset();
  EXPECT_TRUE(lock_install_folder(root));
}

// A lock that cannot be taken names the folder or file and the system's reason, never only the reason.
TEST(FolderLock, LocalFailureNamesThePath) {
  testkit::TempDir dir;
  testkit::write_text(dir / "file", "not a folder");
  struct Case {
    std::filesystem::path root;
    std::string error;
  };
  std::filesystem::create_directories(state_dir(dir / "games"));
  // A directory where the lock file belongs makes opening it fail with error 21, while the state
  // folder itself is fine.
  std::filesystem::create_directory(state_dir(dir / "games") / "lock");
  const Case cases[] = {
      {dir / "file" / "stable", state_dir(dir / "file" / "stable").string() + ": Not a directory (os error 20)"},
      {dir / "games", (state_dir(dir / "games") / "lock").string() + ": Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto locked = lock_install_folder(c.root);
    ASSERT_FALSE(locked) << c.root;
    EXPECT_EQ(locked.error().render(), c.error);
    EXPECT_TRUE(locked.error().has_kind(ErrorKind::os));
  }
}

}  // namespace
}  // namespace cv::install
