/*
 * Checks how a shared Control gates install work: wait_if_paused returns ok while running, blocks
 * while paused, and ends with the error "cancelled" once cancel is called. The threaded tests
 * start waiters, poll held() until they are blocked, and only then resume or cancel. The last test
 * pins the exact JSON text made from a Progress.
 */
#include <gtest/gtest.h>

#include <future>

#include "clock.hpp"
#include "install/control.hpp"

namespace cv {
namespace {

using namespace std::chrono_literals;

std::string outcome(const Status& s) { return s ? "ok" : s.error().render(); }

std::future<Status> wait_in_thread(const Control& control) {
  // launch::async forces a real thread; a deferred task would not run until get(), so held() would
  // never count it. The control is captured by reference and must outlive the future.
  return std::async(std::launch::async, [&control] { return install::wait_if_paused(control); });
}

TEST(WaitIfPaused, FlagsDecideAtOnce) {
  Control running;
  EXPECT_EQ(outcome(install::wait_if_paused(running)), "ok");

  Control cancelled;
  cancelled.cancel();
  EXPECT_EQ(outcome(install::wait_if_paused(cancelled)), "cancelled");
  EXPECT_EQ(install::wait_if_paused(cancelled).error().code(), "cancelled");

  Control both;
  both.pause();
  both.cancel();
  EXPECT_FALSE(both.paused());  // cancel clears the pause
  EXPECT_EQ(outcome(install::wait_if_paused(both)), "cancelled");
}

TEST(WaitIfPaused, ResumeFromAnotherThreadReleasesTheWait) {
  Control control;
  control.pause();
  auto waiter = wait_in_thread(control);
  ASSERT_TRUE(testkit::eventually([&] { return control.held() == 1; }));
  EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);  // still held while paused
  control.resume();
  EXPECT_EQ(outcome(waiter.get()), "ok");
}

TEST(WaitIfPaused, CancelFromAnotherThreadReleasesEveryWait) {
  Control control;
  control.pause();
  std::vector<std::future<Status>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(wait_in_thread(control));
  // Without this wait, cancel could come before some threads block, and they would end on the flag
  // alone instead of being woken.
  ASSERT_TRUE(testkit::eventually([&] { return control.held() == 4; }));
  control.cancel();
  for (auto& w : waiters) EXPECT_EQ(outcome(w.get()), "cancelled");
}

TEST(Control, RateIsReadAfresh) {
  Control control(1 << 20);
  EXPECT_EQ(control.rate(), 1u << 20);
  control.set_rate(0);
  EXPECT_EQ(control.rate(), 0u);
}

TEST(ProgressJson, EventPayloadAndStateValue) {
  const Progress p{"download", 5, 10, 3, 1, 2, false};
  EXPECT_EQ(
      install::progress_json(p),
      R"({"kind":"download","doneBytes":5,"totalBytes":10,"speedBps":3,"files":1,"totalFiles":2,"paused":false})");
  // The same values, but here the keys come out in alphabetical order, while progress_json puts
  // kind first.
  EXPECT_EQ(
      json::to_text(install::progress_to_value(p)),
      R"({"doneBytes":5,"files":1,"kind":"download","paused":false,"speedBps":3,"totalBytes":10,"totalFiles":2})");
  EXPECT_EQ(install::progress_json({"verify", 0, 0, 0, 0, 0, true}),
            R"({"kind":"verify","doneBytes":0,"totalBytes":0,"speedBps":0,"files":0,"totalFiles":0,"paused":true})");
}

}  // namespace
}  // namespace cv
