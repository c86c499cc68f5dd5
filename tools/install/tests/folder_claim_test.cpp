// What a failed run of the tool leaves of its install folder: only what it found, and what others put there.

#include "folder_claim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "fs.hpp"
#include "install/index.hpp"
#include "ntfs_mount.hpp"
#include "testkit.hpp"
#include "tmpfs.hpp"

namespace cv {
namespace {

namespace fs = std::filesystem;

// "a/" a folder, "a->b" a symbolic link to b, else a file.
void make(const fs::path& dir, const std::string& entry) {
  if (const auto arrow = entry.find("->"); arrow != std::string::npos) {
    fs::create_directories((dir / entry.substr(0, arrow)).parent_path());
    fs::create_symlink(entry.substr(arrow + 2), dir / entry.substr(0, arrow));
  } else if (entry.ends_with('/')) {
    fs::create_directories(dir / entry);
  } else {
    testkit::write_text(dir / entry, "theirs");
  }
}

// Everything under `dir` in the notation of `make`, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().lexically_relative(dir).string();
    if (e.is_symlink())
      found.push_back(name + "->" + fs::read_symlink(e.path()).string());
    else
      found.push_back(e.is_directory() ? name + "/" : name);
  }
  std::ranges::sort(found);
  return found;
}

TEST(FolderClaim, AFailedRunLeavesWhatItFoundAndWhatOthersPutThere) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // there when the run starts
    bool held = false;                // another run holds the lock, made by it where missing
    std::string at{};                 // when the clean-up is about to remove this,
    std::string appears{};            // this appears
    unsigned inodes = 0;              // the folder is a tmpfs with this many inodes
    std::string error{};              // in the error of a run that cannot take the folder
    std::vector<std::string> left{};
  };
  const Case cases[] = {
      {.name = "made during the run", .before = {}},
      {.name = "made during the run, with a folder of someone else's made meanwhile",
       .before = {},
       .at = "g/stable/.cvl/lock",
       .appears = "g/mine/photos/",
       .left = {"g/", "g/mine/", "g/mine/photos/"}},
      {.name = "existed before, without a lock file",
       .before = {"g/stable/keep", "g/stable/.cvl/index.json"},
       .left = {"g/", "g/stable/", "g/stable/.cvl/", "g/stable/.cvl/index.json", "g/stable/keep"}},
      {.name = "files but no install state",
       .before = {"g/stable/keep"},
       .error = "g/stable: the folder holds files but no install state (.cvl); name a new or an empty folder",
       .left = {"g/", "g/stable/", "g/stable/keep"}},
      {.name = "existed before, lock file and all",
       .before = {"g/stable/.cvl/lock"},
       .left = {"g/", "g/stable/", "g/stable/.cvl/", "g/stable/.cvl/lock"}},
      {.name = "existed before, reached through a link",
       .before = {"real/", "g/stable->../real"},
       .left = {"g/", "g/stable->../real", "real/"}},
      {.name = "lost lock: two runs on a new folder",
       .before = {},
       .held = true,
       .error = "file-locked",
       .left = {"g/", "g/stable/", "g/stable/.cvl/", "g/stable/.cvl/lock", "g/stable/.cvl/staging/",
                "g/stable/.cvl/staging/chunks/", "g/stable/.cvl/staging/files/"}},
      {.name = "file dropped during the clean-up",
       .before = {},
       .at = "g/stable/.cvl",
       .appears = "g/stable/.cvl/photo",
       .left = {"g/", "g/stable/", "g/stable/.cvl/", "g/stable/.cvl/photo"}},
      {.name = "folder made during the clean-up",
       .before = {},
       .at = "g",
       .appears = "g/new/",
       .left = {"g/", "g/new/"}},
      // The tmpfs's own folder, g and g/stable fill it.
      {.name = "full inode table", .before = {}, .inodes = 3, .error = "No space left on device"},
  };
  const bool mounts = test::own_mount_namespace();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir temp;
    std::optional<test::Tmpfs> small;
    if (c.inodes) {
      small.emplace(temp / "small", fmt::format("nr_inodes={}", c.inodes).c_str());
      if (!mounts || !small->mounted()) {
        ADD_FAILURE() << "no tmpfs of its own can be mounted here";
        continue;
      }
    }
    const fs::path dir = small ? small->path() : temp.path();
    for (const std::string& entry : c.before) make(dir, entry);
    const fs::path root = dir / "g" / "stable";
    std::optional<tool::FolderClaim> other;
    if (c.held) other.emplace(*tool::FolderClaim::take(root));

    auto claim = tool::FolderClaim::take(root, [&](const fs::path& going) {
      // What the run put in place is removed under another name: g is wherever it lies then.
      const fs::path g = dir / *going.lexically_relative(dir).begin();
      if (g.filename() != "g" && !g.filename().string().starts_with(".g.")) return;
      const fs::path below = going.lexically_relative(g);
      if ((below == "." ? fs::path("g") : "g" / below) == c.at) make(g, c.appears.substr(2));
    });
    if (c.error.empty()) {
      ASSERT_TRUE(claim) << claim.error().render();
      claim->give_back();
    } else {
      ASSERT_FALSE(claim);
      EXPECT_NE(claim.error().render().find(c.error), std::string::npos) << claim.error().render();
    }
    EXPECT_EQ(entries(dir), c.left);
  }
}

// The id of a process that has ended.
pid_t gone_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A run builds the state folder beside its place under a name of its own: another run started at the same time on
// an empty folder finds it there and loses the race by the lock, not as a folder of someone's files. One that a
// killed run left goes with the next run, unless it holds anything a run does not build.
TEST(FolderClaim, WhatARunBuildsUnderANameOfItsOwnIsNoPlayersFile) {
  const pid_t gone = gone_process();
  const std::string dead = fmt::format("g/stable/..cvl.{}-0123abcd", gone);
  const std::string live = fmt::format("g/stable/..cvl.{}-0123abcd", ::getpid());
  struct Case {
    const char* name;
    std::vector<std::string> before;  // in the notation of `make`, "=" for an empty file
    std::string error{};
    std::vector<std::string> left{};  // once the run has given the folder back
  };
  const Case cases[] = {
      {"left by a killed run", {dead + "/", dead + "/lock="}, "", {"g/", "g/stable/"}},
      {"left empty by a killed run", {dead + "/"}, "", {"g/", "g/stable/"}},
      {"of a run that still builds",
       {live + "/", live + "/lock="},
       "",
       {"g/", "g/stable/", live + "/", live + "/lock"}},
      {"left by a killed run, holding someone's file",
       {dead + "/", dead + "/lock=", dead + "/photo"},
       "",
       {"g/", "g/stable/", dead + "/", dead + "/lock", dead + "/photo"}},
      {"left by a killed run, a lock file with content",
       {dead + "/", dead + "/lock"},
       "",
       {"g/", "g/stable/", dead + "/", dead + "/lock"}},
      {"a name like it", {"g/stable/..cvl.backup"}, "no install state", {"g/", "g/stable/", "g/stable/..cvl.backup"}},
      {"left beside the folder by a killed run that built it",
       {fmt::format("g/.stable.{}-0123abcd/.cvl/lock=", gone)},
       "",
       {"g/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    for (const std::string& entry : c.before)
      if (entry.ends_with('='))
        testkit::write_text(dir / entry.substr(0, entry.size() - 1), "");
      else
        make(dir.path(), entry);
    auto claim = tool::FolderClaim::take(dir / "g" / "stable");
    if (c.error.empty()) {
      ASSERT_TRUE(claim) << claim.error().render();
      EXPECT_TRUE(fs::exists(install::lock_file(dir / "g" / "stable")));
      claim->give_back();
    } else {
      ASSERT_FALSE(claim);
      EXPECT_NE(claim.error().render().find(c.error), std::string::npos) << claim.error().render();
    }
    EXPECT_EQ(entries(dir.path()), c.left);
  }
}

// A failed run lets go of its lock before it removes the lock file (FUSE keeps a file removed while open as a
// hidden file, and so its folders), yet no other run holds what is left of its claim meanwhile: one that opened the
// lock file before locks a file no longer at its path, and one starting then puts a folder of its own in place.
TEST(FolderClaim, WhileAFailedRunTakesItsFolderAwayNoOtherRunHoldsWhatIsLeftOfIt) {
  testkit::TempDir dir;
  const fs::path root = dir / "g" / "stable", lock = install::lock_file(root);
  std::optional<Result<tool::FolderClaim>> starting;
  Fd opened_before;
  auto failed = tool::FolderClaim::take(root, [&](const fs::path& going) {
    if (going.filename() != "lock") return;
    auto late = install::lock_opened(std::move(opened_before), lock, root);
    ASSERT_TRUE(late) << late.error().render();
    EXPECT_FALSE(*late);
    starting.emplace(tool::FolderClaim::take(root));
  });
  ASSERT_TRUE(failed) << failed.error().render();
  opened_before = Fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(opened_before);
  failed->give_back();

  ASSERT_TRUE(starting && *starting) << (starting ? starting->error().render() : "no run started");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"g/", "g/stable/", "g/stable/.cvl/", "g/stable/.cvl/lock",
                                                           "g/stable/.cvl/staging/", "g/stable/.cvl/staging/chunks/",
                                                           "g/stable/.cvl/staging/files/"}));
  auto third = tool::FolderClaim::take(root);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code(), "file-locked");
  (*starting)->give_back();
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

// On FUSE a file removed while another process has it open stays as a hidden file in its folder until that
// process closes it: a run that opened the lock file to try it, as a losing run does, keeps it a moment. The
// failed run waits for that and leaves nothing.
TEST(FolderClaim, OnNtfsALockFileOpenElsewhereGoesOnceItIsClosed) {
  if (const auto why = testkit::NtfsMount::unavailable()) GTEST_SKIP() << *why;
  const testkit::NtfsMount ntfs;
  const fs::path root = ntfs.path() / "g" / "stable";
  auto claim = tool::FolderClaim::take(root);
  ASSERT_TRUE(claim) << claim.error().render();
  Fd trying(::open(install::lock_file(root).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(trying);
  int pauses = 0;
  claim->give_back([&](std::chrono::nanoseconds delay, std::stop_token stop) {
    ++pauses;
    trying = Fd();
    // FUSE tells its driver of the close only after close(2) returns.
    return net::sleep_for(delay, stop);
  });
  EXPECT_GT(pauses, 0);
  EXPECT_EQ(entries(ntfs.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace cv
