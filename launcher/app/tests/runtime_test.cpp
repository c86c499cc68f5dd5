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

}  // namespace
}  // namespace cv::app
