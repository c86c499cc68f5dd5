// A cleanup pass whose install is swapped between its proof and its removal: the pass saves the state in that
// window, and the swap runs right after that save. Nothing outside the proven install may go, not even an empty
// folder put at its name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string_view>
#include <utility>

#include "legacy_cleanup/pass.hpp"
#include "legacy_home.hpp"
#include "log_capture.hpp"

namespace {

// Runs once, right after the migration state file is next replaced.
std::function<void()> after_state_saved;

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  const int result = static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
  if (result == 0 && after_state_saved && std::string_view(to).ends_with("/cindervox_removed.json"))
    std::exchange(after_state_saved, nullptr)();
  return result;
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

}  // namespace
}  // namespace cv::legacy_cleanup
