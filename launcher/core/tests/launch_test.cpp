#include "launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace cv::launch {
namespace {

TEST(Launch, ExitStatusTexts) {
  EXPECT_EQ(exit_status_text(0), "exit status: 0");
  EXPECT_EQ(exit_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(exit_status_text(9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(11 | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(Launch, GameEnvironmentPairs) {
  const EnvPairs expected = {{"MOLTRIX_LAUNCH_CODE", "c"},   {"MOLTRIX_API", "https://a"},
                             {"ZORVAN_LAUNCH_CODE", "c"},    {"ZORVAN_API", "https://a"},
                             {"CINDERVOX_LAUNCH_CODE", "c"}, {"CINDERVOX_API", "https://a"}};
  EXPECT_EQ(game_env("c", "https://a"), expected);
}

TEST(Launch, StartupCheckSeesAnEarlyEndAtOnceAndHandsBackARunningChild) {
  auto quick = spawn_detached({.exe = "/bin/sh", .cwd = "/", .args = {"-c", "exit 2"}, .env = {}});
  ASSERT_TRUE(quick);
  auto ended = wait_startup_health(*quick, std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, StartupOutcome::ExitedWithError);
  EXPECT_EQ(ended->status, 2 << 8);

  auto slow = spawn_detached({.exe = "/bin/sh", .cwd = "/", .args = {"-c", "exec sleep 30"}, .env = {}});
  ASSERT_TRUE(slow);
  auto running = wait_startup_health(*slow, std::chrono::milliseconds(10));
  ASSERT_TRUE(running);
  ASSERT_EQ(running->kind, StartupOutcome::Running);
  EXPECT_EQ(running->child.pid, slow->pid);
  ::kill(slow->pid, SIGKILL);
  EXPECT_EQ(wait_exit(slow->pid), 9);
}

}  // namespace
}  // namespace cv::launch
