/*
 * These tests run the scan that hashes an install's files against a manifest and brings the index
 * of known files up to date. A fixture places three small files in a temporary folder; a test then
 * damages, touches or relinks them, runs the scan, and checks the failed paths, the progress
 * counters and what the state folder holds. The index lives in index.json with recent entries in
 * the journal index.log, and a completed scan folds the second into the first. One test drives the
 * hashing routine alone, with a reader that returns short.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "install/control.hpp"
#include "install/folder.hpp"
#include "install/plan.hpp"
#include "install/repair.hpp"
#include "install_fixture.hpp"
#include "testkit.hpp"

namespace cv::install {
namespace {

using testkit::TempDir;

// The tests below count on these sizes, 13, 5 and 8 bytes, and on there being three files.
const std::vector<testkit::BuildFile> kFiles = {{"a", "alpha-content"}, {"dir/b", "bravo"}, {"c", "charlie!"}};

struct Scan {
  // Stays the first member: folder takes its root from it, and members are initialised in order of
  // declaration.
  TempDir dir;
  InstallFolder folder{dir / "game"};
  Control control;
  Manifest manifest = testkit::make_build(kFiles);
  std::atomic<std::uint64_t> done_bytes{0};
  std::atomic<std::uint64_t> done_files{0};

  Scan() {
    for (std::size_t i = 0; i < kFiles.size(); ++i) testkit::place_file(folder, manifest.files[i], kFiles[i].content);
  }
  std::filesystem::path path(std::string_view rel) const { return native(folder.root, rel); }
  // Hands on only the failed paths of the scan's result. A damaged file is part of a successful
  // result; an error means the scan itself did not complete.
  Result<std::vector<std::string>> run() {
    auto verified = verify_files(folder, control, manifest, done_bytes, done_files);
    if (!verified) return fail(std::move(verified.error()));
    return std::move(verified->failed);
  }
};

// Uses lstat, so a link as the last component would give its own time; links among the parent
// folders are still followed, as the moved folder case needs.
std::uint64_t mtime_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return mtime_ns(st);
}

struct RepairCase {
  const char* name;
  std::function<void(Scan&)> change;
  std::vector<std::string> failed;
};

TEST(VerifyFiles, RepairTable) {
  // The flipped byte keeps the size at 5, so the size alone cannot reveal it. The two length cases
  // miss the recorded 8 bytes by one in each direction.
  const RepairCase cases[] = {
      {"intact", [](Scan&) {}, {}},
      {"flipped byte", [](Scan& s) { testkit::write_text(s.path("dir/b"), "brAvo"); }, {"dir/b"}},
      {"missing", [](Scan& s) { std::filesystem::remove(s.path("a")); }, {"a"}},
      {"one byte longer", [](Scan& s) { testkit::write_text(s.path("c"), "charlie!!"); }, {"c"}},
      {"shorter", [](Scan& s) { testkit::write_text(s.path("c"), "charlie"); }, {"c"}},
      {"intact but not indexed",
       [](Scan& s) {
         // With neither journal nor entries left, the scan has to hash the files and put all three
         // back into the index by itself.
         std::filesystem::remove(state_dir(s.folder.root) / "index.log");
         testkit::write_text(state_dir(s.folder.root) / "index.json", "{}");
       },
       {}},
      {"FIFO at a game path",
       [](Scan& s) {
         std::filesystem::remove(s.path("a"));
         // A plain open of a FIFO for reading blocks until a writer comes, and none does here: a
         // scan that opened it that way would hang.
         ASSERT_EQ(::mkfifo(s.path("a").c_str(), 0644), 0);
       },
       {"a"}},
      {"link to an intact copy",
       [](Scan& s) {
         testkit::write_text(s.dir / "copy", "charlie!");
         std::filesystem::remove(s.path("c"));
         // The bytes match, yet a link in place of the file itself counts as failed. The next case
         // shows that a linked parent folder does not.
         std::filesystem::create_symlink(s.dir / "copy", s.path("c"));
       },
       {"c"}},
      {"folder moved elsewhere and linked back",
       [](Scan& s) {
         std::filesystem::rename(s.path("dir"), s.dir / "elsewhere");
         std::filesystem::create_directory_symlink(s.dir / "elsewhere", s.path("dir"));
       },
       {}},
      {"folder at a game path",
       [](Scan& s) {
         std::filesystem::remove(s.path("c"));
         std::filesystem::create_directories(s.path("c") / "x");
       },
       {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh install for each case, so no damage or index entry carries over.
    Scan s;
    c.change(s);
    auto failed = s.run();
    ASSERT_TRUE(failed) << failed.error().render();
    EXPECT_EQ(*failed, c.failed);

    // Every file counts in full, read or not; the journal is folded into index.json.
    EXPECT_EQ(s.done_bytes.load(), 13u + 5u + 8u);
    EXPECT_EQ(s.done_files.load(), 3u);
    EXPECT_FALSE(std::filesystem::exists(state_dir(s.folder.root) / "index.log"));
    const InstallIndex index = s.folder.load_index();
    // A failed file loses its entry: the FIFO case leaves 2 of 3.
    EXPECT_EQ(index.size(), 3 - c.failed.size());
    for (const FileEntry& f : s.manifest.files) {
      if (std::ranges::find(c.failed, f.path) != c.failed.end()) {
        EXPECT_FALSE(index.contains(f.path)) << f.path;
      } else {
        EXPECT_EQ(index.at(f.path), (IndexEntry{f.size, mtime_of(s.path(f.path)), f.sha256.hex()})) << f.path;
      }
    }
  }
}

// Some file systems read short before the end of a file: only a read that gives nothing ends it.
ssize_t read_in_threes(int fd, void* data, std::size_t size) {
  return ::read(fd, data, std::min<std::size_t>(size, 3));
}

TEST(HashExactly, ReadsPastShortReadsToTheEnd) {
  TempDir dir;
  const std::string content = "sixteen bytes!!!";
  testkit::write_text(dir / "f", content);
  const struct {
    std::uint64_t size;
    std::optional<Sha256Digest> hash;
  } cases[] = {
      {16, Sha256Digest::of(content)},
      {15, std::nullopt},  // longer than recorded: damaged
      {17, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Fd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    // Larger than the three bytes a read returns, so no read fills it and the 16 bytes take at
    // least six reads.
    std::string buffer(8, '\0');
    std::atomic<std::uint64_t> done{0};
    std::uint64_t read = 0;
    EXPECT_EQ(hash_exactly(fd.get(), c.size, buffer, done, read, read_in_threes), c.hash);
    // Reading stops one byte past the recorded size, enough to show that a file is too long: 15
    // recorded reads 16, while 17 recorded finds only 16.
    EXPECT_EQ(read, std::min<std::uint64_t>(c.size + 1, content.size()));
    EXPECT_EQ(done.load(), read);
  }
}

TEST(VerifyFiles, ManyFilesOnSeveralThreadsReportInManifestOrder) {
  Scan s;
  std::vector<testkit::BuildFile> many;
  std::uint64_t total = 0;
  for (int i = 0; i < 200; ++i) {
    // Sizes vary from file to file; only the first is empty.
    many.push_back({fmt::format("many/{}", i), std::string(static_cast<std::size_t>(i) * 37 % 5000, 'x')});
    total += many.back().content.size();
  }
  s.manifest = testkit::make_build(many);
  std::vector<std::string> damaged;
  for (std::size_t i = 0; i < many.size(); ++i) {
    // Picks 4, 13, 22 and so on up to 193, 22 files in all.
    const bool damage = i % 9 == 4 && !many[i].content.empty();
    testkit::write_beneath(s.folder.root, many[i].path, damage ? many[i].content + "!" : many[i].content);
    if (damage) damaged.push_back(many[i].path);
  }
  auto failed = s.run();
  ASSERT_TRUE(failed) << failed.error().render();
  EXPECT_EQ(*failed, damaged);
  // The total comes from the undamaged contents, so the byte appended to a damaged file must not
  // show in the progress.
  EXPECT_EQ(s.done_bytes.load(), total);
  EXPECT_EQ(s.done_files.load(), many.size());
  EXPECT_EQ(s.folder.load_index().size(), 3 + many.size() - damaged.size());  // the three of the fixture stay
}

TEST(VerifyFiles, RefreshesModificationTimesAndKeepsUnlistedEntries) {
  Scan s;
  const struct timespec times[2] = {{1'600'000'000, 5}, {1'600'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, s.path("a").c_str(), times, 0), 0);  // touched: no longer current
  ASSERT_TRUE(s.folder.append_journal("unlisted", {1, 2, std::string(64, 'f')}));
  // Before the scan the new time alone makes the first file count as one to fetch, although its
  // bytes are intact.
  EXPECT_EQ(files_to_fetch(s.folder.root, s.manifest, s.folder.load_index()), std::vector<std::size_t>{0});

  ASSERT_TRUE(s.run());
  const InstallIndex index = s.folder.load_index();
  EXPECT_EQ(index.at("a").mtime, 1'600'000'000'000'000'005u);
  EXPECT_TRUE(index.contains("unlisted"));
  EXPECT_TRUE(files_to_fetch(s.folder.root, s.manifest, index).empty());
}

// A scan that finds what the index already says leaves index.json alone: no rewrite and no flush to disk.
TEST(VerifyFiles, ASecondScanOfAnUnchangedInstallLeavesIndexJsonAsItIs) {
  Scan s;
  const auto index_json = state_dir(s.folder.root) / "index.json";
  // A save puts a new file in place of index.json, so an unchanged inode shows that none took
  // place.
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(index_json.c_str(), &st), 0);
    return st.st_ino;
  };
  ASSERT_TRUE(s.run());
  const auto first = inode();
  ASSERT_TRUE(s.run());
  EXPECT_EQ(inode(), first);
  const struct timespec times[2] = {{1'600'000'000, 5}, {1'600'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, s.path("a").c_str(), times, 0), 0);
  ASSERT_TRUE(s.run());
  EXPECT_NE(inode(), first);
}

TEST(VerifyFiles, NoFilesSavesTheIndexWithItsJournalFolded) {
  Scan s;
  const InstallIndex before = s.folder.load_index();
  // Only the manifest is emptied; the placed files and their entries stay, and the scan must not
  // drop them.
  s.manifest.files.clear();
  auto failed = s.run();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->empty());
  EXPECT_FALSE(std::filesystem::exists(state_dir(s.folder.root) / "index.log"));
  EXPECT_EQ(s.folder.load_index(), before);
}

// Every hashing thread asks before each file whether the task was cancelled; a cancelled scan hashes nothing
// more and keeps the index and its journal as they were.
TEST(VerifyFiles, CancelledScanSavesNothing) {
  Scan s;
  // Neither entry matches the file on disk, so a scan that saved anything would change these
  // texts.
  ASSERT_TRUE(s.folder.save_index({{"a", {1, 2, std::string(64, 'a')}}}));
  ASSERT_TRUE(s.folder.append_journal("b", {3, 4, std::string(64, 'b')}));
  const auto state = state_dir(s.folder.root);
  const std::string index_before = testkit::read_text(state / "index.json");
  const std::string journal_before = testkit::read_text(state / "index.log");

  s.control.cancel();
  const auto result = s.run();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "cancelled");
  EXPECT_EQ(s.done_files.load(), 0u);
  EXPECT_EQ(testkit::read_text(state / "index.json"), index_before);
  EXPECT_EQ(testkit::read_text(state / "index.log"), journal_before);
}

TEST(VerifyFiles, FailedSaveIsTheError) {
  Scan s;
  const auto state = state_dir(s.folder.root);
  // A folder with something in it cannot be replaced by a file, which makes the save fail.
  std::filesystem::create_directories(state / "index.json" / "occupied");
  auto result = s.run();
  ASSERT_FALSE(result);
  // The journal must outlive a failed save, as it still holds entries that index.json did not
  // receive.
  EXPECT_TRUE(std::filesystem::exists(state / "index.log"));
}

}  // namespace
}  // namespace cv::install
