#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>

#include "install/beneath.hpp"
#include "testkit.hpp"

namespace cv::install {
namespace {

namespace fs = std::filesystem;

// An install whose folder "data" the player moved to "outside" and linked back; inside it lies a link of its own
// to a file beside the moved folder.
struct LinkedInstall {
  testkit::TempDir dir;
  fs::path root = dir / "game";
  fs::path outside = dir / "outside";

  LinkedInstall() {
    testkit::write_text(outside / "data" / "file", "player");
    testkit::write_text(outside / "secret", "secret");
    fs::create_symlink("../secret", outside / "data" / "leaf");
    testkit::write_text(root / ".cvl" / "index.json", "state");
    fs::create_directory_symlink(outside / "data", root / "data");
  }
  Status place(std::string_view rel) const {
    const fs::path part = dir / "part";
    testkit::write_text(part, "new");
    auto at = open_folder_of(root, rel, true);
    if (!at) return fail(std::move(at.error()));
    return move_into(part, *at, 0644);
  }
};

TEST(Beneath, HostileManifestPathsNeverLeaveTheInstall) {
  const struct {
    std::string rel;
    std::optional<std::string> lands;  // where the placed file ends up, beneath the temporary folder
  } cases[] = {
      {"data/file", "outside/data/file"},              // through the player's linked folder
      {"data/new/deeper", "outside/data/new/deeper"},  // folders made inside the linked folder
      {"data/leaf", "outside/data/leaf"},              // the link itself is replaced, never followed
      {"data", "game/data"},                           // the player's link replaced, the folder kept
      {"../outside/secret", std::nullopt},
      {"data/../../outside/secret", std::nullopt},
      {"data/./file", std::nullopt},
      {"", std::nullopt},
      {".cvl/index.json", std::nullopt},
      {".CVL/index.json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    LinkedInstall install;
    const std::string absolute = (install.outside / "secret").string();
    ASSERT_EQ(install.place(c.rel).has_value(), c.lands.has_value());
    EXPECT_FALSE(install.place(absolute));
    EXPECT_EQ(stat_beneath(install.root, c.rel).has_value(), c.lands.has_value());
    if (c.lands) {
      EXPECT_EQ(fs::symlink_status(install.dir / *c.lands).type(), fs::file_type::regular);
      EXPECT_EQ(testkit::read_text(install.dir / *c.lands), "new");
      ASSERT_TRUE(remove_beneath(install.root, c.rel));
      EXPECT_FALSE(fs::exists(fs::symlink_status(install.dir / *c.lands)));
    }
    EXPECT_EQ(testkit::read_text(install.outside / "secret"), "secret");
    EXPECT_EQ(testkit::read_text(install.root / ".cvl" / "index.json"), "state");
    if (c.rel != "data/file") {
      EXPECT_EQ(testkit::read_text(install.outside / "data" / "file"), "player");
    }
  }
}

TEST(Folders, AScanAnswersAsAFreshLookAtEachPath) {
  LinkedInstall install;
  testkit::write_text(install.root / "top", "top");
  Folders folders(install.root);
  // In turn: the kept folder reused, left and come back to, and names in it that must be refused as before.
  for (const std::string rel : {"data/file", "data/leaf", "data/..", "data/.", "data/file", "top", ".cvl", ".CVL", "..",
                                "top/x", "data/missing", "data", "data/file"}) {
    SCOPED_TRACE(rel);
    const auto fresh = stat_beneath(install.root, rel);
    const auto kept = folders.stat(rel);
    ASSERT_EQ(kept.has_value(), fresh.has_value());
    if (kept) {
      EXPECT_EQ(std::pair(kept->st_ino, kept->st_mode), std::pair(fresh->st_ino, fresh->st_mode));
    }
    EXPECT_EQ(folders.open(rel, O_RDONLY).has_value(), open_beneath(install.root, rel, O_RDONLY).has_value());
  }
  EXPECT_TRUE(folders.stat("data/file"));
  EXPECT_FALSE(folders.stat("data/.."));
  EXPECT_FALSE(folders.stat(".cvl"));
}

TEST(Beneath, RemovingALinkNeverRemovesWhatItPointsTo) {
  LinkedInstall install;
  ASSERT_TRUE(remove_beneath(install.root, "data/leaf"));
  EXPECT_EQ(testkit::read_text(install.outside / "secret"), "secret");
  EXPECT_FALSE(remove_beneath(install.root, "data", true));  // a link is no folder to empty
  ASSERT_TRUE(remove_beneath(install.root, "data"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(install.root / "data")));
  EXPECT_EQ(testkit::read_text(install.outside / "data" / "file"), "player");
}

}  // namespace
}  // namespace cv::install
