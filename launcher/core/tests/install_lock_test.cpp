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

}  // namespace
}  // namespace cv::install
