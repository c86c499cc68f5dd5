#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "fs.hpp"
#include "install/file_mode.hpp"
#include "testkit.hpp"

namespace cv::install {
namespace {

int refuse_eperm(int, mode_t) { return errno = EPERM, -1; }
int refuse_enosys(int, mode_t) { return errno = ENOSYS, -1; }
int refuse_eopnotsupp(int, mode_t) { return errno = EOPNOTSUPP, -1; }
int fail_eio(int, mode_t) { return errno = EIO, -1; }
int ignore(int, mode_t) { return 0; }

// A mode counts as given only where the file shows it; where the file system keeps no modes, the one it shows
// does where it serves the file, and else the error says why.
TEST(GiveMode, WhatTheFileShowsDecides) {
  const struct {
    const char* name;
    Chmod chmod;
    unsigned shown;  // what the file shows before, and where the chmod is not kept, after
    unsigned wanted;
    std::optional<bool> given;  // nothing: an error
    std::string error{};
  } cases[] = {
      {"kept", ::fchmod, 0600, 0755, true},
      {"already so, kept", ::fchmod, 0644, 0644, true},
      {"ignored, all bits shown", ignore, 0777, 0644, false},
      {"ignored, program shown all bits", ignore, 0777, 0755, false},
      {"refused (EPERM), data with x bits", refuse_eperm, 0755, 0644, false},
      {"refused (EPERM), program runnable by the owner alone", refuse_eperm, 0700, 0755, false},
      {"refused (ENOSYS), data with x bits", refuse_enosys, 0755, 0644, false},
      {"refused (EOPNOTSUPP), data readable", refuse_eopnotsupp, 0600, 0644, false},
      {"refused (EPERM), program not runnable", refuse_eperm, 0644, 0755, std::nullopt,
       "the file system keeps no Unix file modes (chmod: Operation not permitted (os error 1)), and the mode it "
       "shows (0644) does not let the owner run the file"},
      {"ignored, data not readable", ignore, 0200, 0644, std::nullopt,
       "the file system keeps no Unix file modes, and the mode it shows (0200) does not let the owner read the "
       "file"},
      {"another failure", fail_eio, 0777, 0644, std::nullopt, "Input/output error (os error 5)"},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "file";
    testkit::write_text(path, "content");
    ASSERT_EQ(::chmod(path.c_str(), c.shown), 0);
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const auto given = give_mode(fd.get(), c.wanted, c.chmod);
    if (c.given) {
      ASSERT_TRUE(given) << given.error().render();
      EXPECT_EQ(*given, *c.given);
    } else {
      ASSERT_FALSE(given);
      EXPECT_EQ(given.error().render(), c.error);
    }
  }
}

// Where the file is another user's, the bits that apply to the running user decide, and a chmod refused for that
// reason says whose file it is. Files of root's, tried by an unprivileged user in a child process.
TEST(GiveMode, TheRunningUsersBitsDecideAndAnotherUsersFileSaysWhose) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user's need root";
  const struct {
    unsigned shown;
    unsigned wanted;
    std::string outcome;  // "true", "false" or the error
  } cases[] = {
      {0755, 0755, "true"},
      {0775, 0755, "false"},
      {0744, 0755,
       "the file belongs to root (uid 0), so only that user can change its mode, and the mode it shows (0744) does "
       "not let this user run the file"},
      {0640, 0644,
       "the file belongs to root (uid 0), so only that user can change its mode, and the mode it shows (0640) does "
       "not let this user read the file"},
  };
  testkit::TempDir dir;
  std::vector<Fd> files;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto path = dir / std::to_string(i);
    testkit::write_text(path, "content");
    ASSERT_EQ(::chmod(path.c_str(), cases[i].shown), 0);
    files.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    std::string said;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto given = give_mode(files[i].get(), cases[i].wanted);
      said += (given ? (*given ? "true" : "false") : given.error().render()) + "\n";
    }
    ::_exit(write_all(out[1], said) ? 0 : 1);
  }
  ::close(out[1]);
  const Fd reading(out[0]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(reading.get(), buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string expected;
  for (const auto& c : cases) expected += c.outcome + "\n";
  EXPECT_EQ(said, expected);
}

// A folder on a drive mounted noexec, or one still to be made there, is refused with its name; elsewhere nothing is.
TEST(RefuseNoexec, ADriveThatRunsNoProgram) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here";
  testkit::TempDir dir;
  const auto drive = dir / "drive";
  std::filesystem::create_directories(drive);
  if (::mount("tmpfs", drive.c_str(), "tmpfs", MS_NOEXEC, "size=1m") != 0) GTEST_SKIP() << "mounting is not allowed";
  const auto missing = drive / "games" / "stable";
  const auto refused = refuse_noexec(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "noexec");
  EXPECT_EQ(refused.error().render(),
            missing.string() +
                ": programs cannot run from the drive that holds this folder (it is mounted noexec); choose a folder "
                "on another drive");
  EXPECT_TRUE(refuse_noexec(dir / "elsewhere"));
  ::umount2(drive.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace cv::install
