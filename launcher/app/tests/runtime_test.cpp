/*
 * Checks that a Runtime asks its tasks to stop and waits until they have ended, both when it is
 * destroyed and when stop() is called. The tasks block until their stop token fires, so a missed
 * request would hang the test.
 */
#include "runtime.hpp"

#include <gtest/gtest.h>

namespace cv::app {
namespace {

TEST(Runtime, EndingAsksEveryTaskToStopAndWaits) {
  std::atomic<int> stopped = 0;
  {
    Runtime runtime;
    for (int i = 0; i < 4; ++i)
      runtime.spawn([&](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, stop, [] { return false; });
        ++stopped;
      });
    EXPECT_EQ(runtime.run_blocking([] { return 42; }).get(), 42);
  }
  EXPECT_EQ(stopped, 4);
}

// Waits until `stop` is requested.
void wait_for(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

TEST(Runtime, StopAlsoEndsTasksStartedWhileItRuns) {
  Runtime runtime;
  std::atomic<bool> late_ended = false;
  runtime.spawn([&](std::stop_token stop) {
    wait_for(stop);
    // Starts only once stopping has begun, so stop() must also wait for tasks added meanwhile.
    runtime.spawn([&](std::stop_token late) {
      wait_for(late);
      late_ended = true;
    });
  });
  runtime.stop();
  EXPECT_TRUE(late_ended);
}

}  // namespace
}  // namespace cv::app
