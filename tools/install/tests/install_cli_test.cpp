// moltrix-install's command line and what it shows a person, run as a real process.

#include <gtest/gtest.h>

#include "build_hosts.hpp"
#include "testkit.hpp"
#include "tool_run.hpp"

namespace cv {
namespace {

namespace fs = std::filesystem;
using testkit::run_tool;
using testkit::ToolRun;

TEST(InstallCommandLine, ExitCodesAndWhereTheTextGoes) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // expected within standard output; empty means nothing is written there
    std::string err;  // the same for standard error
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage: moltrix-install [OPTION]... DIR", ""},
      {{"--help", "dir"}, 0, "N MiB/s", ""},
      {{"--version"}, 0, "moltrix-install 1.3.2\n", ""},
      {{"--bogus", "dir"}, 2, "", "unknown option '--bogus'"},
      {{"-x", "dir"}, 2, "", "unknown option '-x'"},
      {{"dir", "--channel"}, 2, "", "option '--channel' needs a value"},
      {{"--limit-mbps", "1.5", "dir"}, 2, "", "--limit-mbps wants a whole number of MiB/s, not '1.5'"},
      {{"--channel", "beta", "dir"}, 2, "", "unknown channel 'beta'"},
      {{}, 2, "", "DIR is missing"},
      {{"a", "b"}, 2, "", "one DIR only; 'b' is one too many"},
      // After "--" a name that looks like an option is the folder; with no build host the install then fails.
      {{"--", "-h"}, 1, "", "install failed: network: no build host gave channels.json\nnetwork\n"},
      {{"/proc/nope"}, 1, "", "moltrix-install: install failed: /proc/nope: No such file or directory\n"},
  };
  testkit::ScopedEnv no_hosts("MOLTRIX_CDN", "");
  for (const Case& c : cases) {
    testkit::TempDir cwd;
    const ToolRun run = run_tool("moltrix-install", c.args, {.cwd = cwd.path()});
    const std::string shown = testing::PrintToString(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << shown << run.err;
    EXPECT_TRUE(c.out.empty() ? run.out.empty() : run.out.find(c.out) != std::string::npos) << shown << run.out;
    EXPECT_TRUE(c.err.empty() ? run.err.empty() : run.err.find(c.err) != std::string::npos) << shown << run.err;
    EXPECT_EQ(c.exit_code == 2, run.err.find("Try 'moltrix-install --help'") != std::string::npos) << shown;
    const bool folder_named_h = c.args.size() == 2 && c.args[1] == "-h";
    EXPECT_EQ(fs::exists(cwd / "-h"), folder_named_h) << shown;
  }
}

// On a terminal the progress is one line redrawn in place and a summary closes it; through a pipe every tick is
// a line of its own, as scripts read it.
TEST(InstallCommandLine, ProgressOnATerminalAndThroughAPipe) {
  testkit::TempDir dir;
  testkit::run_genbuild(dir / "root", "--channel stable --platform linux-x86_64 --threads 2 --size 2M");
  testkit::NginxHosts hosts(dir / "root");
  testkit::ScopedEnv cdn("MOLTRIX_CDN", hosts.cdn());
  testkit::ScopedEnv platform("MOLTRIX_PLATFORM", "linux-x86_64");
  testkit::ClearedSetting download_log("DOWNLOAD_LOG");

  const ToolRun terminal = run_tool("moltrix-install", {(dir / "on-terminal").string()}, {.terminal = true});
  ASSERT_EQ(terminal.exit_code, 0) << terminal.err;
  EXPECT_EQ(terminal.report()["filesWritten"].get<int>() > 0, true);
  EXPECT_NE(terminal.err.find("\rdownload 100%"), std::string::npos) << terminal.err;
  EXPECT_NE(terminal.err.find(" chunks\x1b[K"), std::string::npos) << terminal.err;
  EXPECT_EQ(terminal.err.find("moltrix-install: download"), std::string::npos) << terminal.err;
  const std::string summary = "Installed stable 1.0.0 into " + (dir / "on-terminal" / "stable").string() + " in ";
  EXPECT_NE(terminal.err.find("\r\n" + summary), std::string::npos) << terminal.err;
  // The build has an empty file; a fresh install resumes nothing.
  EXPECT_EQ(terminal.err.find("resume"), std::string::npos) << terminal.err;

  const ToolRun piped = run_tool("moltrix-install", {(dir / "piped").string()});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find("Installed"), std::string::npos) << piped.err;
  EXPECT_NE(piped.err.find("\nmoltrix-install: download "), std::string::npos) << piped.err;
  EXPECT_NE(piped.err.find(" chunks "), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace cv
