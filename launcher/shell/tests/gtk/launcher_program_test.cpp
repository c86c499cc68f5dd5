// The cindervox-launcher program itself, as a player starts it: a real window on a virtual display whose page
// talks to the core, and the fatal starts with their exit code.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "ports.hpp"
#include "testkit.hpp"
#include "xvfb.hpp"

extern char** environ;

namespace cv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LauncherProgram : public ::testing::Test {
 protected:
  // Starts the program with standard error going to a file.
  pid_t start() {
    const std::string program = std::string(std::getenv("CVTEST_BIN_DIR")) + "/cindervox-launcher";
    std::vector<std::string> arguments = {program};
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }
  int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string log_text() {
    const fs::path log = dir_ / "data" / "moltrix-launcher" / "launcher.log";
    return fs::exists(log) ? testkit::read_text(log) : "";
  }

  testkit::TempDir dir_;
  testkit::ScopedEnv home_{"HOME", (dir_ / "home").string()};
  testkit::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  testkit::ScopedEnv cache_{"XDG_CACHE_HOME", (dir_ / "cache").string()};
  testkit::ScopedEnv cdn_{"MOLTRIX_CDN", testkit::refused_base()};
  testkit::ScopedEnv api_{"MOLTRIX_API", testkit::refused_base()};
  testkit::ScopedEnv no_update_{"MOLTRIX_NO_SELF_UPDATE", "1"};
};

TEST_F(LauncherProgram, ShowsThePageWhichReachesTheCore) {
  if (!testkit::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  testkit::Xvfb display(1280, 800);
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  // The page asks for the state once it has loaded; the core logs the first such call.
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    ready = log_text().find("launcher: ui ready ") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGTERM);
  wait_exit(pid);
  EXPECT_TRUE(ready) << log_text() << testkit::read_text(dir_ / "stderr");
  EXPECT_NE(log_text().find("launcher: start 1.3.2 on "), std::string::npos);
  // The web view keeps its data in the launcher's own folder, never in the older launcher's, which the legacy
  // cleanup removes: that machine never had the older launcher, and nothing of it was removed.
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "moltrix-launcher" / "webview" / "data"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "cindervox-launcher"));
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "cindervox-launcher"));
  EXPECT_EQ(log_text().find("removed old config"), std::string::npos) << log_text();
}

TEST_F(LauncherProgram, FatalStartsEndWith101) {
  {
    testkit::ScopedEnv no_display("DISPLAY", std::nullopt);
    testkit::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_EQ(wait_exit(start()), 101);
    // The log's lines are echoed to standard error before it.
    EXPECT_NE(testkit::read_text(dir_ / "stderr").find("\nerror while running the application: "), std::string::npos);
  }
  // The data folder cannot be made under a file: no log, "launcher state" on standard error.
  testkit::write_text(dir_ / "file", "");
  testkit::ScopedEnv data("XDG_DATA_HOME", (dir_ / "file").string());
  EXPECT_EQ(wait_exit(start()), 101);
  EXPECT_TRUE(testkit::read_text(dir_ / "stderr").starts_with("launcher state: "))
      << testkit::read_text(dir_ / "stderr");
}

}  // namespace
}  // namespace cv
