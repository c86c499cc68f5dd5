#include <fcntl.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace cv::install
