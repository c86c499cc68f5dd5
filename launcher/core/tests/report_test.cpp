#include "report.hpp"

#include <gtest/gtest.h>

#include "testkit.hpp"

namespace cv::report {
namespace {

using testkit::ScopedEnv;

TEST(Scrub, ReplacesHomeAndItsSlashedForm) {
  ScopedEnv home("HOME", "C:\\Users\\ann");
  EXPECT_EQ(scrub("at C:\\Users\\ann\\x and C:/Users/ann/y"), "at ~\\x and ~/y");
}

TEST(Scrub, PlainSubstringAndShortHomes) {
  {
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(scrub("/home/anna/x /home/ann"), "~a/x ~");
  }
  {
    ScopedEnv home("HOME", "/ab");
    EXPECT_EQ(scrub("/ab/x"), "/ab/x");
  }
  {
    ScopedEnv home("HOME", "/home/\xff");
    EXPECT_EQ(scrub("/home/\xEF\xBF\xBD/x"), "~/x");
  }
}

}  // namespace
}  // namespace cv::report
