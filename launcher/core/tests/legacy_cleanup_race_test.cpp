// A cleanup pass whose folders are swapped between their proof and their removal: an install right after the
// pass saves the state (it does in that window), the old game's user data and the older launcher's folder right
// after their last file goes. Nothing outside the proven folders may go, not even an empty folder put at a name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "legacy_cleanup/pass.hpp"
#include "legacy_home.hpp"
#include "log_capture.hpp"

namespace {

// Runs once, right after the migration state file is next replaced.
std::function<void()> after_state_saved;
// Runs once, right after a file of this name is next removed.
std::string unlinked_name;
std::function<void()> after_unlinked;

}  // namespace

extern "C" {
int rename(const char* from, const char* to) noexcept {
  const int result = static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
  if (result == 0 && after_state_saved && std::string_view(to).ends_with("/cindervox_removed.json"))
    std::exchange(after_state_saved, nullptr)();
  return result;
}
int unlinkat(int dir, const char* path, int flags) noexcept {
  const int result = static_cast<int>(::syscall(SYS_unlinkat, dir, path, flags));
  if (result == 0 && after_unlinked && path == unlinked_name) std::exchange(after_unlinked, nullptr)();
  return result;
}
}

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;
using testkit::write_text;

// What an old install holds, each a marker: the listed files, the program and a file in each known folder.
const std::vector<std::string> kInstallFiles = {"a.pck",       "data/x.bin", "CINDERVOX.x86_64", "logs/m.log",
                                                "cache/m.bin", ".godot/m",   "shader_cache/m",   ".cvl/installed.json"};

void lay_install(const testkit::LegacyHome& h, const fs::path& folder) {
  h.old_install(folder, {{"a.pck", "1"}, {"data/x.bin", "2"}});
  for (const char* known : {"logs/m.log", "cache/m.bin", ".godot/m", "shader_cache/m"}) write_text(folder / known, "3");
}

TEST(RaceWithTheRemoval, AFolderSwappedAfterTheProofLeavesEverythingOutsideTheInstall) {
  struct Swap {
    const char* what;
    std::string level;  // the folder swapped, under the home
    bool link;          // a link to someone else's folder in its place, else that folder itself
  };
  const Swap swaps[] = {
      {"~/Games for a link", "Games", true},
      {"the old game root for a link", "Games/CINDERVOX", true},
      {"the install for a link", "Games/CINDERVOX/a", true},
      {"the old game root for another folder", "Games/CINDERVOX", false},
      {"the install for another folder", "Games/CINDERVOX/a", false},
  };
  for (const Swap& swap : swaps) {
    testkit::LegacyHome h;
    testkit::LogCapture log;
    const fs::path install = h.old_root() / "a";
    lay_install(h, install);
    // Someone else's folders, laid out alike, the install among them in the same place.
    const fs::path theirs = h.dir / "theirs";
    lay_install(h, theirs / "Games" / "CINDERVOX" / "a");
    ASSERT_TRUE(save_state_atomic(h.env, {.configMigrated = true}));
    const fs::path swapped = h.home / swap.level;
    const fs::path moved_away = swapped.string() + ".old";
    after_state_saved = [&] {
      fs::rename(swapped, moved_away);
      if (swap.link)
        fs::create_directory_symlink(theirs / swap.level, swapped);
      else
        fs::rename(theirs / swap.level, swapped);
    };

    auto outcome = run_cleanup_once(h.env);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_FALSE(after_state_saved) << swap.what << ": the swap never ran";
    EXPECT_EQ(outcome->state.removedRootsCount, 1u) << swap.what;
    // The proven install is removed where it went; what now lies at its path is someone else's and stays.
    const fs::path proven = moved_away / fs::path(install).lexically_relative(swapped);
    const fs::path other = swap.link ? theirs / swap.level : swapped;
    const fs::path other_install = other / fs::path(install).lexically_relative(swapped);
    for (const std::string& file : kInstallFiles) {
      EXPECT_FALSE(fs::exists(proven / file)) << swap.what << ": " << file;
      EXPECT_TRUE(fs::is_regular_file(other_install / file)) << swap.what << ": " << file;
    }
  }
}

TEST(RaceWithTheRemoval, AnEmptyFolderSwappedInAtTheInstallsNameStaysWithItsParent) {
  testkit::LegacyHome h;
  testkit::LogCapture log;
  const fs::path install = h.old_root() / "a";
  lay_install(h, install);
  ASSERT_TRUE(save_state_atomic(h.env, {.configMigrated = true}));
  const fs::path moved_away = h.dir / "moved";
  after_state_saved = [&] {
    fs::rename(install, moved_away);
    fs::create_directory(install);
  };

  auto outcome = run_cleanup_once(h.env);
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_FALSE(after_state_saved) << "the swap never ran";
  EXPECT_EQ(outcome->state.removedRootsCount, 1u);
  for (const std::string& file : kInstallFiles) EXPECT_FALSE(fs::exists(moved_away / file)) << file;
  EXPECT_TRUE(fs::is_directory(install));
  EXPECT_TRUE(fs::is_directory(h.old_root()));
}

TEST(RaceWithTheRemoval, AnEmptyFolderSwappedInAtAnOldDataFolderStays) {
  struct Folder {
    const char* what;
    fs::path (*at)(const testkit::LegacyHome& h);
    std::string last_file;
  };
  const Folder folders[] = {
      {"user data", [](const testkit::LegacyHome& h) { return *h.env.data_dir / "godot/app_userdata/CINDERVOX"; },
       "x.save"},
      {"old config", [](const testkit::LegacyHome& h) { return h.env.config_root / "cindervox-launcher"; },
       "settings.json"},
  };
  for (const Folder& folder : folders) {
    testkit::LegacyHome h;
    testkit::LogCapture log;
    const fs::path at = folder.at(h);
    write_text(at / "sub" / "a", "1");
    write_text(at / folder.last_file, "12");
    ASSERT_TRUE(save_state_atomic(h.env, {.configMigrated = true}));
    const fs::path moved_away = h.dir / "moved";
    unlinked_name = folder.last_file;
    after_unlinked = [&] {
      fs::rename(at, moved_away);
      fs::create_directory(at);
    };

    auto outcome = run_cleanup_once(h.env);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_FALSE(after_unlinked) << folder.what << ": the swap never ran";
    EXPECT_TRUE(fs::is_directory(at)) << folder.what;
    EXPECT_FALSE(fs::exists(moved_away / "sub")) << folder.what;
    EXPECT_FALSE(fs::exists(moved_away / folder.last_file)) << folder.what;
  }
}

}  // namespace
}  // namespace cv::legacy_cleanup
