#include "detached.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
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

// Set by an exit handler: the process ended through them.
constexpr int kExitHandlersRan = 42;

void wait_for_the_end() {
  std::mutex mutex;
  std::condition_variable_any ended;
  std::unique_lock lock(mutex);
  ended.wait(lock, detached_stop(), [] { return false; });
}

// Each case ends a child process of its own the way `main` would.
TEST(Detached, TheEndJoinsJobsThatStopAndSkipsExitHandlersWhileOneThatCannotRuns) {
  struct Case {
    const char* name;
    bool unstoppable;  // a job that nothing stops still runs
    int exit_code;
    const char* err;
  };
  const Case cases[] = {
      {"jobs that end on the stop", false, kExitHandlersRan, "the job saw the end\nno job starts after the end\n"},
      {"a job that nothing stops", true, 3, "the job saw the end\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          std::atexit([] { std::_Exit(kExitHandlersRan); });
          run_joined([] {
            wait_for_the_end();
            std::fputs("the job saw the end\n", stderr);
          });
          if (c.unstoppable) run_detached([] { std::latch(1).wait(); });
          const int code = finish_detached(3);
          if (!run_joined([] {})) std::fputs("no job starts after the end\n", stderr);
          std::exit(code);
        },
        ::testing::ExitedWithCode(c.exit_code), c.err);
  }
}

}  // namespace
}  // namespace cv
