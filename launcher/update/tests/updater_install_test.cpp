/*
 * Exercises install_package and lock_program on real files in a temporary directory. Each test
 * starts with a small program file of known text and mode, then runs an install with a chosen
 * package source and check, and compares the directory afterwards. Competing updates are played by
 * a second lock on the program, by a hook that swaps the program before the lock, and by two
 * threads. The common rule is that the program ends up either fully replaced or exactly as it was,
 * with no package of the run left beside it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "testkit.hpp"
#include "updater/install.hpp"

namespace cv::updater {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::write_text;

// A Fill that hands over the whole package in one piece. The bytes are moved into the closure, so
// the Fill may outlive the argument.
Fill package(std::string bytes) {
  return [bytes = std::move(bytes)](const Sink& write) { return write(bytes); };
}

class InstallPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(program_, "old program");
    // The mode differs from the 0600 of a saved package, so a test can tell whether the program's
    // own bits were carried over.
    fs::permissions(program_, fs::perms(0751));
  }
  // Saved packages beside the program.
  std::vector<fs::path> saved() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      if (entry.path().filename().string().starts_with("cindervox-launcher.update-")) found.push_back(entry.path());
    return found;
  }
  // What each failed install must leave: same text, same mode and no saved package.
  void expect_untouched() const {
    EXPECT_EQ(read_text(program_), "old program");
    EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0751));
    EXPECT_TRUE(saved().empty()) << "saved package left behind";
  }
  // A check that accepts any bytes, for tests where the verdict is not the point.
  static Status pass(std::string_view) { return {}; }

  testkit::TempDir dir_;
  // Built from dir_, so it has to stay declared after it.
  fs::path program_ = dir_ / "cindervox-launcher";
};

TEST_F(InstallPackage, ChecksTheSavedBytesThenRenamesThemOverTheProgram) {
  // Opened before the install, this descriptor stays on the old file even after its name points to
  // the new one.
  const int running = ::open(program_.c_str(), O_RDONLY);
  ASSERT_GE(running, 0);
  std::string checked;
  auto installed = install_package(program_, package("new program"), [&](std::string_view bytes) {
    // Copied out so the text can be compared after the call has returned.
    checked = bytes;
    // At this point the bytes are on disk beside the program, in a file of this run's own.
    const auto files = saved();
    EXPECT_EQ(files.size(), 1u);
    // A loop rather than files[0], so a missing file fails the count above without reading past
    // the end.
    for (const fs::path& file : files) {
      EXPECT_EQ(read_text(file), bytes);
      // During the check the package is still readable by its owner only; the program's bits are
      // given to it after the verdict.
      EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
    }
    EXPECT_EQ(read_text(program_), "old program");
    return Status{};
  });
  ASSERT_TRUE(installed) << installed.error().render();
  EXPECT_EQ(checked, "new program");
  EXPECT_EQ(read_text(program_), "new program");
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0751));
  EXPECT_TRUE(saved().empty());
  // The running program keeps its own file: it was replaced, not overwritten.
  char buf[32] = {};
  // 11 is the length of "old program". The buffer starts zeroed, so the text read is terminated.
  EXPECT_EQ(::pread(running, buf, sizeof buf, 0), 11);
  EXPECT_EQ(std::string(buf), "old program");
  ::close(running);
}

TEST_F(InstallPackage, RefusedCheckOrFailedDownloadLeavesTheProgramIntact) {
  // The two ways to fail before the rename: a complete package that the check refuses, and a
  // download that breaks off. The second uses an accepting check, so only the error from the fill
  // can stop it.
  const std::pair<Fill, SavedCheck> cases[] = {
      {package("evil program"), [](std::string_view) -> Status { return fail("signature verification failed"); }},
      {[](const Sink& write) -> Status {
         (void)write("half a pro");
         // "half a pro" is the 10 bytes the message speaks of; the file already has content when
         // the fill gives up.
         return fail("stall: no byte in 30 s after 10 bytes");
       },
       pass},
  };
  for (const auto& [fill, check] : cases) {
    EXPECT_FALSE(install_package(program_, fill, check));
    expect_untouched();
  }
}

TEST_F(InstallPackage, LeftoversOfInterruptedRunsAreRemovedNotFollowed) {
  write_text(dir_ / "victim", "victim");
  // A leftover name that is a link to another file: removing it must take away the link and leave
  // the victim's text alone.
  fs::create_symlink(dir_ / "victim", dir_ / "cindervox-launcher.update-Ab12Cd");
  write_text(dir_ / "cindervox-launcher.update-Zz99Yy", "half a package");
  ASSERT_TRUE(install_package(program_, package("new program"), pass));
  EXPECT_EQ(read_text(dir_ / "victim"), "victim");
  EXPECT_EQ(read_text(program_), "new program");
  EXPECT_TRUE(saved().empty());
}

TEST_F(InstallPackage, AnUpdateUnderWayElsewhereIsNotJoined) {
  // flock locks belong to the open file, not to the process, so this second open conflicts with
  // the install just as another process would.
  const int other = ::open(program_.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  write_text(dir_ / "cindervox-launcher.update-Ab12Cd", "the other update's package");
  bool checked = false;
  auto installed = install_package(program_, package("new program"), [&](std::string_view) {
    checked = true;
    return Status{};
  });
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().render(), "another update of this program is under way");
  EXPECT_FALSE(checked);
  EXPECT_EQ(read_text(program_), "old program");
  // Leftovers are removed only under the lock, so a run that is turned away must not delete the
  // package of the run that holds it.
  EXPECT_EQ(read_text(dir_ / "cindervox-launcher.update-Ab12Cd"), "the other update's package");
  ::close(other);
}

// Another update renames its package over the program between this one's open and its lock: the lock is taken
// again on the file that is the program now, and given up when the program keeps being replaced.
TEST_F(InstallPackage, ProgramReplacedBeforeTheLockIsLockedAgain) {
  // `replacements` is how often the hook swaps the program, `locked` whether a lock is expected in
  // the end.
  struct Case {
    int replacements;
    bool locked;
  };
  // With one swap the first try locks a file that is no longer the program and a later try
  // succeeds. With 100 swaps the tries run out before the program holds still.
  for (const Case c : {Case{1, true}, Case{100, false}}) {
    int replaced = 0;
    const auto replace = [&] {
      if (replaced == c.replacements) return;
      // Writing a new file and renaming it gives the program path a new inode, which writing in
      // place would not.
      write_text(dir_ / "other", fmt::format("program {}", ++replaced));
      fs::rename(dir_ / "other", program_);
    };
    auto lock = lock_program(program_, replace);
    ASSERT_EQ(static_cast<bool>(lock), c.locked) << c.replacements;
    if (!c.locked) {
      EXPECT_EQ(lock.error().render(), "another update of this program is under way");
      continue;
    }
    // Equal inodes show that the descriptor holds the file now found under the program's path, not
    // one that was replaced.
    struct stat held {};
    struct stat now {};
    ASSERT_EQ(::fstat(lock->get(), &held), 0);
    ASSERT_EQ(::stat(program_.c_str(), &now), 0);
    EXPECT_EQ(held.st_ino, now.st_ino);
    const int other = ::open(program_.c_str(), O_RDONLY);
    // A non-blocking attempt through a separate open must fail while `lock` is still alive, which
    // shows the lock is really held.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }
}

TEST_F(InstallPackage, TwoUpdatesAtOnceNeverInstallAPackageThatFailedItsCheck) {
  for (int round = 0; round < 20; ++round) {
    write_text(program_, "old program");
    // Either run may find the lock taken and fail, so both results are dropped and only the state
    // at the end is judged.
    std::jthread good([&] { (void)install_package(program_, package("good program"), pass); });
    std::jthread evil([&] {
      (void)install_package(program_, package("evil program"),
                            [](std::string_view) -> Status { return fail("signature verification failed"); });
    });
    // Both threads must be finished before the program and the directory are read.
    good.join();
    evil.join();
    const std::string now = read_text(program_);
    // The old text is a valid end too: it stays when the good run is turned away because the other
    // one holds the lock.
    EXPECT_TRUE(now == "old program" || now == "good program") << now;
    EXPECT_TRUE(saved().empty());
  }
}

// 250 characters fit the usual limit of 255 for a file name, but ".update-" alone brings the name
// to 258, so creating the saved file fails.
TEST_F(InstallPackage, SavedFileThatCannotBeMadeFailsClosed) {
  // A program name so long that no saved file can be named after it.
  const fs::path program = dir_ / std::string(250, 'p');
  write_text(program, "old program");
  bool checked = false;
  auto installed = install_package(program, package("new program"), [&](std::string_view) {
    checked = true;
    return Status{};
  });
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().render().starts_with("create ")) << installed.error().render();
  // With no file saved there is nothing to judge, so the check must not run.
  EXPECT_FALSE(checked);
  EXPECT_EQ(read_text(program), "old program");
}

TEST_F(InstallPackage, ProgramThatIsNoRegularFileIsRefused) {
  fs::create_symlink(program_, dir_ / "link");
  fs::create_directory(dir_ / "folder");
  // The link is refused although it points to a valid program; the closing expect_untouched shows
  // that the target was not changed through it.
  for (const fs::path& target : {dir_ / "link", dir_ / "folder", dir_ / "missing"})
    EXPECT_FALSE(install_package(target, package("new program"), pass)) << target;
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  expect_untouched();
}

}  // namespace
}  // namespace cv::updater
