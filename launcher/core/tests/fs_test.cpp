/*
 * Checks file writes and reads on real temporary folders: a write either puts the whole new
 * content under the target name or leaves the old file, and a read takes only regular files up to
 * a size limit. write_all is tested with a scripted write function, because short and interrupted
 * writes cannot be produced at will on a real file. That script works on two shared variables,
 * which each case resets before its call.
 */
#include "fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>

#include "testkit.hpp"

namespace cv {
namespace {

using testkit::TempDir;

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir / "index.json";
  testkit::write_text(target, "old");
  ASSERT_TRUE(write_file_atomic(target, "new", {.mode = 0600, .sync_folder = true}));
  EXPECT_EQ(testkit::read_text(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "index.json.tmp"));
  struct stat st {};
  ::stat(target.c_str(), &st);
  // The mask drops the file type bits, so only the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, NeverFollowsAPlantedTemporaryLink) {
  TempDir dir;
  const auto victim = dir / "victim";
  testkit::write_text(victim, "keep");
  // The link sits at the name the write uses for its temporary by default. Writing through it
  // would overwrite `victim`.
  std::filesystem::create_symlink(victim, dir / "state.json.tmp");
  ASSERT_TRUE(write_file_atomic(dir / "state.json", "data"));
  EXPECT_EQ(testkit::read_text(victim), "keep");
  EXPECT_EQ(testkit::read_text(dir / "state.json"), "data");
}

TEST(AtomicWrite, FailureLeavesTheOldFile) {
  TempDir dir;
  const auto target = dir / "settings.json";
  testkit::write_text(target, "old");
  // The temporary lies in a folder that does not exist: the write fails and the target is untouched.
  EXPECT_FALSE(write_file_atomic(target, "new", {.temp_path = dir / "missing" / "t"}));
  EXPECT_EQ(testkit::read_text(target), "old");
}

TEST(AtomicWrite, UniqueTemporaryMakesTheFolderAndLeavesNothingBehind) {
  TempDir dir;
  const auto target = dir / "a" / "b" / "file.list";
  ASSERT_TRUE(write_file_atomic_unique(target, "one", 0644, false, "x"));
  ASSERT_TRUE(write_file_atomic_unique(target, "two", 0644, true, "x"));
  EXPECT_EQ(testkit::read_text(target), "two");
  // After two writes the folder holds one entry, the target, so neither temporary was left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);
  testkit::write_text(dir / "file", "");
  EXPECT_FALSE(write_file_atomic_unique(dir / "file" / "below", "x", 0644, false, "x"));  // no folder can be made
}

// The answers the next writes give: a count, or minus an errno.
std::deque<ssize_t> answers;
std::string received;

// Plays one scripted answer per call. An empty queue answers 0, which write_all treats as a
// failure, so an unexpected extra call ends the loop.
ssize_t scripted_write(int, const void* data, std::size_t size) {
  const ssize_t answer = answers.empty() ? 0 : answers.front();
  if (!answers.empty()) answers.pop_front();
  if (answer < 0) {
    errno = static_cast<int>(-answer);
    return -1;
  }
  // Never takes more than was offered, as a real write would not.
  const auto n = std::min(static_cast<std::size_t>(answer), size);
  received.append(static_cast<const char*>(data), n);
  return static_cast<ssize_t>(n);
}

TEST(WriteAll, EveryAnswerOfAWrite) {
  struct Case {
    std::vector<ssize_t> answers;
    std::string result;
  };
  // {2, 3} takes "he" and then "llo". An interrupted call is repeated, while an answer of 0 has to
  // be an error, or the loop could go on for ever without progress.
  const Case cases[] = {
      {{5}, "ok"},
      {{2, 3}, "ok"},
      {{-EINTR, 5}, "ok"},
      {{0}, "failed to write whole buffer"},
      {{2, 0}, "failed to write whole buffer"},
      {{-EINTR, 0}, "failed to write whole buffer"},
      {{-ENOSPC}, "No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    answers.assign(c.answers.begin(), c.answers.end());
    received.clear();
    // The descriptor -1 is harmless here, since scripted_write ignores it.
    const Status written = write_all(-1, "hello", scripted_write);
    EXPECT_EQ(written ? "ok" : written.error().render(), c.result) << testing::PrintToString(c.answers);
    if (written) {
      EXPECT_EQ(received, "hello");
    }
  }
}

TEST(CreateFolders, GivesTheFoldersMadeOutermostFirstAndNamesTheOneThatCannotBe) {
  TempDir dir;
  std::vector<std::filesystem::path> made;
  const Status first = create_folders(dir / "a" / "b" / "c", &made);
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_EQ(made, (std::vector{dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b" / "c"));
  // Emptied so that the check below sees only what the second call adds.
  made.clear();
  const Status there = create_folders(dir / "a" / "b", &made);
  ASSERT_TRUE(there) << there.error().render();
  EXPECT_TRUE(made.empty());

  testkit::write_text(dir / "file", "not a folder");
  const Status blocked = create_folders(dir / "file" / "d");
  ASSERT_FALSE(blocked);
  // The error names the folder that could not be made, not the file that stands in its way.
  EXPECT_EQ(blocked.error().render(), (dir / "file" / "d").string() + ": Not a directory (os error 20)");
}

TEST(ReadFile, CapsTheSize) {
  TempDir dir;
  testkit::write_text(dir / "f", "12345");
  // The limit itself is still allowed: five bytes pass with a cap of 5 and fail with 4.
  EXPECT_EQ(*read_file(dir / "f", 5), "12345");
  EXPECT_EQ(read_file(dir / "f", 4).error().render(), "file exceeds 4 bytes");
  EXPECT_FALSE(read_file(dir / "none"));
}

// A FIFO nobody writes to would block a plain open for good.
TEST(ReadFile, OnlyRegularFilesWithoutWaitingForAWriter) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  testkit::write_text(dir / "file", "x");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  EXPECT_EQ(read_file(dir / "fifo").error().render(), "not a regular file");
  EXPECT_EQ(read_file(dir.path()).error().render(), "not a regular file");
  // A link is judged by what it leads to, so one to a regular file can be read.
  EXPECT_EQ(*read_file(dir / "link"), "x");
}

}  // namespace
}  // namespace cv
