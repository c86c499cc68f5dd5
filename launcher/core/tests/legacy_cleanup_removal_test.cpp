/*
 * Builds old installs and plain folder trees in a temporary home, runs the removal functions on
 * them and checks the bytes counted as freed, the entries counted as kept and what is left on
 * disk. An install passes through validation, which yields a held folder, then through the
 * cleaning of its contents and last through the removal of the emptied folder. The lower-level
 * tests hold a folder themselves and call the tree removal or the pruning directly. Several tests
 * swap a path between the hold and the removal, so the order of those calls is itself under test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "legacy_cleanup/candidates.hpp"
#include "legacy_cleanup/removal.hpp"
#include "legacy_home.hpp"
#include "log_capture.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::write_text;

// The install tests share one temporary home. A test that changes the disk between validation and
// cleaning calls the steps itself, since clean() leaves no gap for it.
class CleanInstall : public ::testing::Test {
 protected:
  // Validates the install first and removes its emptied folder last, as the cleanup pass does.
  CleanStats clean(const fs::path& folder) const {
    // A failed validation is reported here and yields zero stats, so the test goes on without
    // touching an empty result.
    auto install = validate_candidate(h_.env, folder);
    EXPECT_TRUE(install) << install.error().render();
    if (!install) return {};
    const CleanStats stats = clean_verified_candidate(*install);
    // Works from the path found and the folder held at validation. It comes after the cleaning,
    // because a folder that still has entries can't be removed.
    remove_emptied_folder(h_.env, install->found, install->held);
    return stats;
  }
  // Call it before the cleaning: the manifest goes with .cvl, and file_size throws on a missing
  // file.
  std::uint64_t manifest_size(const fs::path& folder) const {
    return fs::file_size(folder / ".cvl" / "installed.json");
  }

  // Declared first because root_ and outside_ are initialised from it.
  testkit::LegacyHome h_;
  fs::path root_ = h_.old_root();
  fs::path outside_ = h_.dir / "outside";
};

TEST_F(CleanInstall, OwnFilesAndKnownFoldersGoThenTheEmptiedFolderAndItsParent) {
  const fs::path install = root_ / "stable";
  h_.old_install(install, {{"data/main.pck", "0123456789"}, {"data/sub/empty-after.txt", "x"}}, "");
  write_text(install / "cache" / "shader.bin", "12345");
  write_text(install / ".godot" / "deep" / "x", "ab");
  // Empty folders, known or unlisted, must neither count as foreign nor keep the install alive.
  fs::create_directories(install / "logs");
  fs::create_directories(install / "shader_cache");
  fs::create_directories(install / "data" / "unlisted-empty-folder");
  // Listed files give 10 + 1, the cache 5 and .godot 2, so 18 bytes plus the manifest. The
  // manifest is measured now, while it still exists.
  const std::uint64_t expected = 10 + 1 + 5 + 2 + manifest_size(install);

  EXPECT_EQ(clean(install), (CleanStats{.freed_bytes = expected, .foreign_kept = 0}));
  EXPECT_FALSE(fs::exists(install));
  EXPECT_FALSE(fs::exists(root_));  // ~/Games/CINDERVOX held nothing else
  EXPECT_TRUE(fs::exists(h_.home / "Games"));
}

// Here the install is the old root itself. What the manifest doesn't list survives, together with
// the folders that lead to it.
TEST_F(CleanInstall, ForeignFilesStayAndAreCounted) {
  h_.old_install(root_, {{"data/main.pck", "0123456789"}});
  write_text(root_ / "saves" / "slot1.sav", "mine");
  write_text(outside_ / "log.txt", "keep");
  fs::create_directories(root_ / "logs");
  fs::create_symlink(outside_ / "log.txt", root_ / "logs" / "linked.txt");  // stays, so logs stays
  fs::create_symlink(outside_ / "log.txt", root_ / ".cvl" / "linked.txt");  // goes with .cvl
  const std::uint64_t manifest = manifest_size(root_);

  // Freed are the 10 bytes of main.pck, the 8 of the program and the manifest. The two kept
  // entries are slot1.sav and the link in logs; the link in .cvl is removed and not counted.
  EXPECT_EQ(clean(root_), (CleanStats{.freed_bytes = 10 + 8 + manifest, .foreign_kept = 2}));
  EXPECT_EQ(read_text(root_ / "saves" / "slot1.sav"), "mine");
  EXPECT_TRUE(fs::is_symlink(root_ / "logs" / "linked.txt"));
  EXPECT_FALSE(fs::exists(root_ / ".cvl"));
  EXPECT_FALSE(fs::exists(root_ / "data"));
  EXPECT_EQ(read_text(outside_ / "log.txt"), "keep");
}

TEST_F(CleanInstall, NothingBehindALinkIsTouched) {
  write_text(outside_ / "main.pck", "theirs");
  write_text(outside_ / "CINDERVOX.x86_64", "theirs");
  write_text(outside_ / "cache" / "c.bin", "theirs");
  h_.old_install(root_, {{"data/main.pck", "0123456789"}});
  // Each listed or known path is swapped for a link after validation.
  auto install = validate_candidate(h_.env, root_);
  ASSERT_TRUE(install);
  // The listed data/main.pck now leads through the link to a real file of the same name outside,
  // so following the link would delete it.
  fs::remove_all(root_ / "data");
  fs::create_directory_symlink(outside_, root_ / "data");
  fs::remove(root_ / "CINDERVOX.x86_64");
  fs::create_symlink(outside_ / "CINDERVOX.x86_64", root_ / "CINDERVOX.x86_64");
  fs::create_directory_symlink(outside_ / "cache", root_ / "cache");

  const CleanStats stats = clean_verified_candidate(*install);
  // One each for the links at data, the program and cache. A link standing in for a folder counts
  // once, whatever lies behind it.
  EXPECT_EQ(stats.foreign_kept, 3u);
  EXPECT_EQ(read_text(outside_ / "main.pck"), "theirs");
  EXPECT_EQ(read_text(outside_ / "CINDERVOX.x86_64"), "theirs");
  EXPECT_EQ(read_text(outside_ / "cache" / "c.bin"), "theirs");

  // The install folder itself moved away after validation and a link to someone else's folder put in its place:
  // the removal stays in the proven folder, wherever it went, and the link stays too.
  const fs::path install_path = h_.dir / "games" / "old";
  h_.old_install(install_path, {{"a.pck", "1"}});
  install = validate_candidate(h_.env, install_path);
  ASSERT_TRUE(install);
  fs::rename(install_path, h_.dir / "games" / "moved");
  write_text(outside_ / "a.pck", "theirs");
  fs::create_directory_symlink(outside_, install_path);
  // The held folder is the moved one, where a.pck is still the listed file, so nothing foreign is
  // met. Going by the path instead would reach the a.pck behind the link.
  EXPECT_EQ(clean_verified_candidate(*install).foreign_kept, 0u);
  remove_emptied_folder(h_.env, install->found, install->held);
  EXPECT_FALSE(fs::exists(h_.dir / "games" / "moved" / "a.pck"));
  EXPECT_TRUE(fs::is_symlink(install_path));
  EXPECT_EQ(read_text(outside_ / "a.pck"), "theirs");
}

TEST_F(CleanInstall, EachTargetOnceAndMissingOrFolderTargetsSilently) {
  testkit::LogCapture log;
  // Lays the usual structure first; the manifest is then replaced by hand to hold duplicates and
  // odd targets.
  h_.old_install(root_, {});
  write_text(root_ / "CINDERVOX.x86_64", "12345678");
  write_text(root_ / "a.pck", "123");
  fs::create_directories(root_ / "listed-folder");
  write_text(root_ / ".cvl" / "installed.json",
             R"({"game":"cindervox","exe":"CINDERVOX.x86_64","files":[{"path":"a.pck"},{"path":"a.pck"},)"
             R"({"path":"CINDERVOX.x86_64"},{"path":"missing.pck"},{"path":"listed-folder"}]})");
  const std::uint64_t manifest = manifest_size(root_);
  // a.pck is listed twice and the program is named both as exe and as a file, yet each counts
  // once: 3 + 8 plus the manifest. A second attempt at either must not show up as kept or as a log
  // line.
  EXPECT_EQ(clean(root_), (CleanStats{.freed_bytes = 8 + 3 + manifest, .foreign_kept = 0}));
  // Also proves that listed-folder went: as an empty folder it is pruned, though it was listed
  // like a file.
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(log.lines().empty());
}

// The parent is empty once the install is gone, just like the old root in the first test, so
// emptiness alone must not be enough to remove it.
TEST_F(CleanInstall, AParentThatThePathRulesProtectStays) {
  const fs::path games = h_.dir / "srv" / "Games";
  h_.old_install(games / "old", {{"a.pck", "1"}});
  EXPECT_EQ(clean(games / "old").foreign_kept, 0u);
  EXPECT_FALSE(fs::exists(games / "old"));
  EXPECT_TRUE(fs::exists(games));
}

TEST_F(CleanInstall, AParentReachedThroughALinkIsJudgedWhereItReallyLies) {
  // The user's data folder, empty, and an old install found inside it through a linked folder.
  fs::create_directories(h_.dir / "real" / "share");
  // Set before the cleaning, as both validation and the removal of the emptied folder are given
  // this env.
  h_.env.data_dir = h_.dir / "real" / "share";
  fs::create_directory_symlink(h_.dir / "real", h_.dir / "link");
  // As written, the parent is link/share, which doesn't match data_dir by text. It has to be
  // resolved to real/share to be recognised as the user's data folder.
  const fs::path install = h_.dir / "link" / "share" / "old";
  h_.old_install(install, {{"a.pck", "1"}});
  EXPECT_EQ(clean(install).foreign_kept, 0u);
  EXPECT_FALSE(fs::exists(install));
  EXPECT_TRUE(fs::exists(h_.dir / "real" / "share"));
}

// The folder held, as the cleanup holds one before removing it.
HeldFolder held(const fs::path& folder) {
  // Made canonical first, because hold_folder refuses a path with a link in it and the temporary
  // folder may itself lie behind one.
  auto out = hold_folder(fs::canonical(folder));
  EXPECT_TRUE(out) << folder << ": " << out.error().render();
  return out ? std::move(*out) : HeldFolder{};
}

TEST(RemoveTree, CountsRegularFilesAndKeepsOrRemovesLinks) {
  testkit::TempDir d;
  // Lays 4 + 2 bytes of regular files, a link to a folder, a link to a file and a fifo. The links'
  // target lies outside the tree, so a removal that followed them would be seen.
  const auto make = [&](const fs::path& tree) {
    write_text(tree / "a", "1234");
    write_text(tree / "sub" / "b", "12");
    write_text(d / "target" / "t", "keep");
    fs::create_symlink(d / "target", tree / "sub" / "dir-link");
    fs::create_symlink(d / "target" / "t", tree / "file-link");
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  };
  make(d / "keep-links");
  // 6 is a and sub/b alone: links and the fifo add nothing to the count. What stays also keeps its
  // folders in place.
  EXPECT_EQ(remove_tree_counting(held(d / "keep-links"), d / "keep-links", false), 6u);
  EXPECT_TRUE(fs::is_symlink(d / "keep-links" / "sub" / "dir-link"));
  EXPECT_TRUE(fs::is_symlink(d / "keep-links" / "file-link"));
  EXPECT_TRUE(fs::exists(d / "keep-links" / "fifo"));
  EXPECT_FALSE(fs::exists(d / "keep-links" / "a"));

  make(d / "drop-links");
  // Taken out by hand so that the tree holds just files, folders and links and can be expected to
  // vanish whole.
  fs::remove(d / "drop-links" / "fifo");
  EXPECT_EQ(remove_tree_counting(held(d / "drop-links"), d / "drop-links", true), 6u);
  // symlink_status doesn't follow links, so even a dangling link left at this name would fail the
  // check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "drop-links")));
  EXPECT_EQ(read_text(d / "target" / "t"), "keep");
}

TEST(RemoveTree, AHeldFolderIsReachedByNoLinkAndRemovedWhereverItGoes) {
  testkit::TempDir d;
  write_text(d / "target" / "sub" / "t", "keep");
  fs::create_directory_symlink(d / "target", d / "link");
  const fs::path base = fs::canonical(d.path());
  // In turn a link as the last part, a link further up the path, a regular file and a missing
  // name.
  for (const fs::path& refused :
       {base / "link", base / "link" / "sub", base / "target" / "sub" / "t", base / "missing"})
    EXPECT_FALSE(hold_folder(refused)) << refused;
  write_text(d / "mine" / "a", "1234");
  // The folder exists and could be held, but its identity isn't the one expected, so the hold must
  // fail.
  const auto changed = hold_folder(base / "mine", FolderId{});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().render(), "folder changed while it was checked");

  // The folder above the held one renamed and a link to someone else's folder put in its place.
  write_text(d / "tree" / "inner" / "a", "1234");
  write_text(d / "theirs" / "inner" / "a", "keep");
  // Held before the rename: the handle stays with the folder itself, while its old path will lead
  // to someone else's.
  const HeldFolder inner = held(d / "tree" / "inner");
  fs::rename(d / "tree", d / "moved");
  fs::create_directory_symlink(d / "theirs", d / "tree");
  // Both files named a hold 4 bytes, so the count can't tell which one went; the two checks below
  // do.
  EXPECT_EQ(remove_tree_counting(inner, d / "tree" / "inner", false), 4u);
  EXPECT_FALSE(fs::exists(d / "moved" / "inner"));
  EXPECT_EQ(read_text(d / "theirs" / "inner" / "a"), "keep");
}

TEST(PruneEmptyDirs, RemovesEmptyFoldersAndCountsWhatStays) {
  testkit::TempDir d;
  fs::create_directories(d / "t" / "a" / "b" / "c");
  fs::create_directories(d / "t" / "e");
  // Nested empty folders go from the inside out, c before b before a. The folder passed in stays,
  // and empty tells that nothing is left in it.
  EXPECT_EQ(prune_empty_dirs(held(d / "t")), (Pruned{.empty = true, .kept = 0}));
  EXPECT_TRUE(fs::is_empty(d / "t"));

  write_text(d / "t" / "x" / "y" / "file", "1");
  fs::create_directories(d / "t" / "x" / "empty");
  fs::create_symlink(d / "nowhere", d / "t" / "link");
  // The two kept entries are the file and the dangling link. The folders x and y stay because of
  // the file but aren't counted themselves.
  EXPECT_EQ(prune_empty_dirs(held(d / "t")), (Pruned{.empty = false, .kept = 2}));
  EXPECT_FALSE(fs::exists(d / "t" / "x" / "empty"));
  EXPECT_TRUE(fs::exists(d / "t" / "x" / "y" / "file"));
}

}  // namespace
}  // namespace cv::legacy_cleanup
