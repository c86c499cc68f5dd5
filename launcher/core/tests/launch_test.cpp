/*
 * Checks how the launcher hands over to the game: wait statuses as text, environment and
 * arguments, the watch over a fresh child, and the reading of join codes. The tests are tables of
 * input and expected value, except the startup test, which runs real shell processes and has to
 * kill and reap the one still alive. Join codes come in two shapes: parse_join_code wants a flag
 * or link around the code, while game_args_with_join takes it bare.
 */
#include "launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace cv::launch {
namespace {

// The inputs are raw wait statuses: the exit code sits in the second byte, the signal number in
// the low seven bits, and 0x80 marks a core dump.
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
  // args leaves out the program's own name; listed as it stands, "-c" reaches the shell as its
  // first argument.
  auto quick = spawn_detached({.exe = "/bin/sh", .cwd = "/", .args = {"-c", "exit 2"}, .env = {}});
  ASSERT_TRUE(quick);
  // The 20 seconds are an upper limit, not a delay.
  auto ended = wait_startup_health(*quick, std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, StartupOutcome::ExitedWithError);
  // The status is the raw one, so exit code 2 arrives as 512.
  EXPECT_EQ(ended->status, 2 << 8);

  // With exec, sleep takes over the shell's pid, so the later kill hits sleep itself and leaves no
  // orphan behind.
  auto slow = spawn_detached({.exe = "/bin/sh", .cwd = "/", .args = {"-c", "exec sleep 30"}, .env = {}});
  ASSERT_TRUE(slow);
  auto running = wait_startup_health(*slow, std::chrono::milliseconds(10));
  ASSERT_TRUE(running);
  ASSERT_EQ(running->kind, StartupOutcome::Running);
  EXPECT_EQ(running->child.pid, slow->pid);
  ::kill(slow->pid, SIGKILL);
  // This also reaps the child. Death by signal 9 without a core dump gives plain 9, not 9 << 8.
  EXPECT_EQ(wait_exit(slow->pid), 9);
}

TEST(JoinCode, Forms) {
  // A code is 6 to 16 ASCII letters or digits and comes back in upper case: 5 and 17 characters
  // are refused. Outer blanks are trimmed, inner ones refuse. Links may carry a closing slash, a
  // query or a fragment after the code.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"--join-squad=ab12cd", "AB12CD"},
      {"  --join-squad= ab12cd  ", "AB12CD"},
      {"moltrix://join/ab12cd/", "AB12CD"},
      {"moltrix://join/ab12cd?ref=1", "AB12CD"},
      {"moltrix://join/ab12cd#x", "AB12CD"},
      {"discord-4096102938475610293://join/squad77", "SQUAD77"},
      {"MOLTRIX://join/ab12cd", std::nullopt},
      {"moltrix://join/", std::nullopt},
      {"--join-squad=ab12c", std::nullopt},
      {"--join-squad=abcdefgh123456789", std::nullopt},
      {"--join-squad=abcdef", "ABCDEF"},
      {"--join-squad=abcdefgh12345678", "ABCDEFGH12345678"},
      {"--join-squad=ab-12cd", std::nullopt},
      {"--join-squad=ab12 cd", std::nullopt},
      {"--join-squad=ab12cdé", std::nullopt},
      {"--join-squad=ab12cd/x", std::nullopt},
      {"ab12cd", std::nullopt},
  };
  for (const auto& [arg, code] : cases) EXPECT_EQ(parse_join_code(arg), code) << arg;
}

// This check is looser than parse_join_code: prefixes match in any case and no valid code is
// needed, so a mistyped invitation can be told from an unrelated argument.
TEST(JoinCode, WhatLooksMeantAsOne) {
  const std::pair<const char*, bool> cases[] = {
      {"--join-squad", true},
      {" --JOIN-SQUAD=x", true},
      {"moltrix:", true},
      {"Moltrix://app/news", true},
      {"discord-4096102938475610293://join/", true},
      {"--join", false},
      {"moltrix", false},
      {"discord-1://join/ab12cd", false},
      {"https://moltrix.example/join/ab12cd", false},
      {"", false},
  };
  for (const auto& [arg, meant] : cases) EXPECT_EQ(looks_like_join_argument(arg), meant) << arg;
}

using Args = std::vector<std::string>;

// Engine arguments come first, then "--", then the game's own in the order quality, host, join,
// extras. The separator appears only when something follows it.
TEST(GameArgs, Table) {
  struct Case {
    bool compat;
    std::optional<std::string> host, join, extra;
    Args expected;
  };
  // Extras split at their first "--" or "++"; in "a ++ b -- c" the later "--" stays an ordinary
  // argument. An empty host still yields its flag, unlike an absent one, and an invalid join code
  // is dropped.
  const Case cases[] = {
      {false, {}, {}, {}, {}},
      {true, {}, {}, {}, {"--rendering-method", "gl_compatibility", "--", "--auto-quality=low"}},
      {false, "relay.example:7000", {}, {}, {"--", "--host-address=relay.example:7000"}},
      {false, "", {}, {}, {"--", "--host-address="}},
      {false, {}, " ab12cd ", {}, {"--", "--join-squad=AB12CD"}},
      {false, {}, "ab-12cd", {}, {}},
      {false, {}, {}, "--fullscreen -- --foo bar", {"--fullscreen", "--", "--foo", "bar"}},
      {false, {}, {}, "a ++ b -- c", {"a", "--", "b", "--", "c"}},
      {false, {}, {}, "--", {}},
      {false, {}, {}, "", {}},
      {false, {}, {}, " \t ", {}},
      {false, {}, {}, "---x", {"---x"}},
      {true,
       {},
       {},
       "--rendering-method vulkan",
       {"--rendering-method", "gl_compatibility", "--rendering-method", "vulkan", "--", "--auto-quality=low"}},
      {true,
       "h",
       "squad77",
       "-e -- --u",
       {"--rendering-method", "gl_compatibility", "-e", "--", "--auto-quality=low", "--host-address=h",
        "--join-squad=SQUAD77", "--u"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(game_args_with_join(c.compat, c.host, c.join, c.extra), c.expected)
        << c.compat << " " << c.host.value_or("-") << " " << c.join.value_or("-") << " " << c.extra.value_or("-");
}

}  // namespace
}  // namespace cv::launch
