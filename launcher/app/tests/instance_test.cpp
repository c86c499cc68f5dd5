#include "instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <thread>

#include "app_fixture.hpp"
#include "clock.hpp"
#include "log_capture.hpp"

namespace cv::app {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class OneLauncher : public ::testing::Test {
 protected:
  std::optional<Instance> claim(const Args& args = {"cindervox-launcher"}) {
    auto claimed = Instance::claim(dir_.path(), args);
    EXPECT_TRUE(claimed) << claimed.error().render();
    return claimed ? std::move(*claimed) : std::nullopt;
  }
  testkit::TempDir dir_;
};

// Serves a claimed folder on a thread of its own until one later start has been taken.
class ServeOne {
 public:
  explicit ServeOne(const Instance& instance)
      : thread_([this, &instance] {
          instance.serve(stop_.get_token(), [this](const Args& args) {
            taken_.push_back(args);
            stop_.request_stop();
          });
        }) {}
  ~ServeOne() { stop_.request_stop(); }
  ServeOne(const ServeOne&) = delete;
  ServeOne& operator=(const ServeOne&) = delete;
  // The arguments of every start taken, once serving has ended.
  std::vector<Args> taken() {
    thread_.join();
    return taken_;
  }

 private:
  std::stop_source stop_;
  std::vector<Args> taken_;
  std::jthread thread_;  // last: it uses the others
};

TEST_F(OneLauncher, ALaterStartIsServedOnlyOnceTheRunningOneListens) {
  auto first = claim();
  ASSERT_TRUE(first);
  // The second start connects before anything serves; it waits rather than starting a launcher of its own.
  auto second = std::async(std::launch::async, [&] { return claim({"cindervox-launcher", "moltrix://join/ab12cd"}); });
  ServeOne serving(*first);
  EXPECT_FALSE(second.get().has_value());
  EXPECT_EQ(serving.taken(), (std::vector<Args>{{"cindervox-launcher", "moltrix://join/ab12cd"}}));
}

TEST_F(OneLauncher, AStartDuringTheEndOfTheRunningOneTakesOverFromIt) {
  auto first = claim();
  ASSERT_TRUE(first);
  auto second = std::async(std::launch::async, [&] { return claim(); });
  // Ending without serving: the waiting start is not answered and claims the folder once the lock is free.
  first->release();
  auto next = second.get();
  ASSERT_TRUE(next);
  // It listens on the socket file the first one left behind.
  ServeOne serving(*next);
  EXPECT_FALSE(claim().has_value());
  EXPECT_EQ(serving.taken().size(), 1u);
}

TEST_F(OneLauncher, AFolderHeldByALauncherThatNeverAnswersIsNeverClaimed) {
  auto first = claim();
  ASSERT_TRUE(first);
  // More starts than the socket's queue holds: none waits beyond its deadline, none claims the folder.
  for (int i = 0; i < 20; ++i) {
    auto later = Instance::claim(dir_.path(), {"cindervox-launcher"}, std::chrono::milliseconds(0));
    ASSERT_FALSE(later) << i;
    EXPECT_EQ(later.error().code(), kUnanswered);
  }
  // Once it answers again, the starts that gave up are not handed over; the next start is.
  auto next = std::async(std::launch::async, [&] { return claim({"cindervox-launcher", "--join-squad=ab12cd"}); });
  ServeOne serving(*first);
  EXPECT_FALSE(next.get().has_value());
  EXPECT_EQ(serving.taken(), (std::vector<Args>{{"cindervox-launcher", "--join-squad=ab12cd"}}));
}

// A launcher makes its socket just after it takes the lock and closes it just before it lets go: a start that finds
// the lock held and nothing listening waits a moment rather than call that launcher unreachable.
TEST_F(OneLauncher, AStartBesideALauncherBetweenItsLockAndItsSocketWaitsAMoment) {
  std::optional<Fd> starting(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(starting->get(), LOCK_EX | LOCK_NB), 0);
  testkit::ManualClock clock;
  const auto began = clock.now();
  auto second = std::async(std::launch::async, [&] { return Instance::claim(dir_.path(), {}, kClaimPatience, clock); });
  const auto move_until = [&](auto done) {
    while (!done()) {
      clock.wake_next();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  move_until([&] { return clock.now() - began >= std::chrono::milliseconds(900); });
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  starting.reset();  // that launcher ends instead
  move_until([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  auto claimed = second.get();
  ASSERT_TRUE(claimed) << claimed.error().render();
  EXPECT_TRUE(claimed->has_value());
}

// Launchers built before the folder itself was locked lock only launcher.lock: during an update the two kinds keep
// each other out.
TEST_F(OneLauncher, ALauncherThatLocksOnlyTheLockFileAndThisOneKeepEachOtherOut) {
  const fs::path lock_file = dir_ / "launcher.lock";
  {
    const Fd older(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(older.get(), LOCK_EX | LOCK_NB), 0);
    const testkit::ManualClock clock;
    auto later = Instance::claim(dir_.path(), {"cindervox-launcher"}, std::chrono::milliseconds(0), clock);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().code(), kUnanswered);
  }
  auto running = claim();
  ASSERT_TRUE(running);
  const Fd older(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_NE(::flock(older.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
}

TEST_F(OneLauncher, ALauncherKilledWhileHoldingTheFolderLeavesNothingThatKeepsTheNextOut) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto claimed = Instance::claim(dir_.path(), {"cindervox-launcher"});
    if (claimed && *claimed) ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not claim the folder";
  EXPECT_TRUE(claim());
}

TEST_F(OneLauncher, ServingEndsOnStop) {
  auto first = claim();
  ASSERT_TRUE(first);
  std::stop_source stop;
  std::jthread serving([&] { first->serve(stop.get_token(), [](const Args&) {}); });
  stop.request_stop();
  serving.join();
}

TEST(TakeHandover, TheWindowComesForwardAndAJoinCodeBecomesThePendingOne) {
  const std::tuple<Args, std::optional<std::string>, bool> cases[] = {
      {{"cindervox-launcher", "--join-squad=ab12cd"}, "AB12CD", true},
      {{"cindervox-launcher", "moltrix://join/x"}, "OLD123", false},
      {{"cindervox-launcher"}, "OLD123", false},
  };
  for (const auto& [args, pending, logged] : cases) {
    testkit::AppFixture f;
    testkit::LogCapture log;
    f.launcher->pending_join_code.set("OLD123");
    take_handover(f.app, *f.launcher, args);
    EXPECT_EQ(f.shell.calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
    EXPECT_EQ(f.launcher->pending_join_code.get(), pending);
    EXPECT_EQ(log.contains("launcher: captured pending squad join code from a second start"), logged);
  }
}

}  // namespace
}  // namespace cv::app
