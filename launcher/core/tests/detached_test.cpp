#include "detached.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>

#include "log_capture.hpp"

namespace cv {
namespace {

// Counts down once the handler that caught it is done with it, so the test knows the job's thread has
// logged and gone on.
struct Thrown : std::runtime_error {
  Thrown(const char* what, std::latch& handled) : std::runtime_error(what), handled(handled) {}
  Thrown(const Thrown&) = default;
  ~Thrown() override { handled.count_down(); }
  std::latch& handled;
};

TEST(Detached, ExceptionEscapingTheJobIsLoggedAndEndsOnlyTheJob) {
  testkit::LogCapture log;
  std::latch handled(1);
  ASSERT_TRUE(run_detached([&handled] { throw Thrown("the job broke", handled); }));
  handled.wait();
  EXPECT_TRUE(log.contains("launcher: a background job failed: the job broke"));
}

}  // namespace
}  // namespace cv
