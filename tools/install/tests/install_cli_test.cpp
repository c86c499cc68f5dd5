// moltrix-install's command line and what it shows a person, run as a real process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "build_hosts.hpp"
#include "certs.hpp"
#include "clock.hpp"
#include "https_server.hpp"
#include "install/held.hpp"
#include "install/plan.hpp"
#include "manifest.hpp"
#include "ntfs_mount.hpp"
#include "root_host.hpp"
#include "testkit.hpp"
#include "tmpfs.hpp"
#include "tool_run.hpp"

namespace cv {
namespace {

namespace fs = std::filesystem;
using test::own_mount_namespace;
using test::Tmpfs;
using testkit::run_tool;
using testkit::ToolRun;

constexpr double kMiB = 1 << 20;

// The last two lines of standard error: what failed, and the code or reason.
std::pair<std::string, std::string> closing_lines(const std::string& err) {
  const auto last = err.rfind('\n', err.size() - 2);
  const auto failed = last == std::string::npos || last == 0 ? 0 : err.rfind('\n', last - 1) + 1;
  return {err.substr(failed, last - failed), err.substr(last + 1, err.size() - last - 2)};
}

// A build of one channel and this platform generated into `root`.
Manifest generate(const fs::path& root, const std::string& args) {
  testkit::run_genbuild(root, "--channel stable --platform linux-x86_64 --threads 2 " + args);
  return *Manifest::load(root / "stable" / "linux-x86_64" / "current.json");
}

// A run's settings: the build hosts `cdn`, this platform, no download log.
struct RunSettings {
  explicit RunSettings(const std::string& hosts) : cdn("MOLTRIX_CDN", hosts) {}
  testkit::ScopedEnv cdn;
  testkit::ScopedEnv platform{"MOLTRIX_PLATFORM", "linux-x86_64"};
  testkit::ClearedSetting download_log{"DOWNLOAD_LOG"};
};

// The build's chunk of the most stored bytes.
Chunk largest_chunk(const Manifest& build) {
  Chunk largest;
  for (const FileEntry& f : build.files)
    for (const Chunk& c : f.chunks)
      if (c.z > largest.z) largest = c;
  return largest;
}

// The chunk `c` of the build, answered by the host only once `gate` opens, or up to its byte `at` before that.
void hold_a_chunk(testkit::RootHost& host, const fs::path& root, const Chunk& c,
                  const std::shared_ptr<testkit::Gate>& gate, std::optional<std::size_t> at = std::nullopt) {
  const std::string path = chunk_url("", c.h);
  host.answer(path, {.body = testkit::read_text(root / path.substr(1)), .hold = gate, .hold_at = at});
}

// The Range headers of the requests for chunk `c`, "" for none.
std::vector<std::string> ranges_asked(testkit::RootHost& host, const Chunk& c) {
  std::vector<std::string> out;
  for (const auto& request : host.server().requests())
    if (request.target == chunk_url("", c.h)) out.push_back(request.header("Range") ? *request.header("Range") : "");
  return out;
}

// The host's channels.json, answered only once the gate it gives opens.
std::shared_ptr<testkit::Gate> hold_channels(testkit::RootHost& host, const fs::path& root) {
  auto gate = std::make_shared<testkit::Gate>();
  host.answer("/channels.json", {.body = testkit::read_text(root / "channels.json"), .hold = gate});
  return gate;
}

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
      {{""}, 2, "", "DIR is empty"},
      {{"--help=x", "dir"}, 2, "", "option '--help' takes no value"},
      {{"--repair=x", "dir"}, 2, "", "option '--repair' takes no value"},
      {{"--version=2"}, 2, "", "option '--version' takes no value"},
      // After "--" a name that looks like an option is the folder; with no build host the install then fails.
      {{"--", "-h"},
       1,
       "",
       "install failed: MOLTRIX_CDN names none: no build host is configured\n"
       "no build host is configured\n"},
      {{"/proc/nope"},
       1,
       "",
       "moltrix-install: install failed: /proc/nope: No such file or directory (os error 2)\n"
       "No such file or directory (os error 2)\n"},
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
    // A run that fails takes away the folder it made.
    EXPECT_TRUE(fs::is_empty(cwd.path())) << shown;
  }
}

// Whatever the tool writes to standard output, a write that fails fails the run.
TEST(InstallCommandLine, AFailedWriteToStandardOutputFailsTheRun) {
  testkit::TempDir dir;
  generate(dir / "root", "--size 300K");
  testkit::NginxHosts hosts(dir / "root");
  const RunSettings settings(hosts.cdn());
  struct Output {
    fs::path file;
    std::string reason;
  };
  const Output outputs[] = {{"/dev/full", "No space left on device"}, {"", "Bad file descriptor"}};
  int installs = 0;
  for (const Output& output : outputs) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"--version"}, {}}) {
      if (args.empty()) args = {(dir / fmt::format("games{}", ++installs)).string()};
      SCOPED_TRACE(testing::PrintToString(args) + " into " + output.file.string());
      const ToolRun run = run_tool("moltrix-install", args, {.out_file = output.file});
      EXPECT_EQ(run.exit_code, 1) << run.err;
      EXPECT_TRUE(run.err.ends_with("moltrix-install: write error: " + output.reason + "\n")) << run.err;
    }
  }
}

// moltrix-install with `args`, its standard output a pipe whose reader has gone, SIGPIPE set to `on_pipe` (the
// default, as a shell starts it, or ignored) and standard error into `err`.
ToolRun into_a_pipe_without_reader(const std::vector<std::string>& args, void (*on_pipe)(int), const fs::path& err) {
  std::vector<std::string> command = {std::string(std::getenv("CVTEST_BIN_DIR")) + "/moltrix-install"};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  ::close(out[0]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, on_pipe);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status),
          .out = "",
          .err = testkit::read_text(err)};
}

// As other tools, it ends by SIGPIPE when the reader of its output has gone, or says "write error" where SIGPIPE is
// ignored.
TEST(InstallCommandLine, AReaderOfStandardOutputThatHasGoneEndsTheRunBySigpipe) {
  testkit::TempDir dir;
  generate(dir / "root", "--size 300K");
  testkit::NginxHosts hosts(dir / "root");
  const RunSettings settings(hosts.cdn());
  struct Case {
    void (*on_pipe)(int);
    int exit_code;
    bool write_error;
  };
  const Case cases[] = {{SIG_DFL, -SIGPIPE, false}, {SIG_IGN, 1, true}};
  int installs = 0;
  for (const Case& c : cases) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {}}) {
      if (args.empty()) args = {(dir / fmt::format("games{}", ++installs)).string()};
      SCOPED_TRACE(testing::PrintToString(args) + (c.on_pipe == SIG_IGN ? ", SIGPIPE ignored" : ""));
      const ToolRun run = into_a_pipe_without_reader(args, c.on_pipe, dir / "err");
      EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
      EXPECT_EQ(run.err.ends_with("moltrix-install: write error: Broken pipe\n"), c.write_error) << run.err;
    }
  }
}

TEST(InstallCommandLine, WhenNoBuildHostCanBeUsedTheLastLineSaysWhy) {
  testkit::HttpsServer foreign({.cert = testkit::make_cert()});
  std::string refusing;
  {
    testkit::HttpsServer gone;
    refusing = gone.url("");
  }
  const std::string pinned = fmt::format("the certificate of {} is not the one this build pins", foreign.url(""));
  const std::string hint = "; a build for other hosts needs the CMake setting MOLTRIX_PIN_PEM set to their certificate";
  const std::string refused = ": Connection refused (os error 111)";
  struct Case {
    std::string name;
    std::string cdn;
    std::string starts;  // the last line's start and end
    std::string ends;
  };
  const Case cases[] = {
      {"foreign certificate", foreign.url(""), pinned + hint, pinned + hint},
      {"refused connection", refusing, refusing + ": Failed to connect to 127.0.0.1 port ", refused},
      {"both, host by host", foreign.url("") + "," + refusing, pinned + "; " + refusing + ": ", refused + hint},
      {"empty setting", "", "no build host is configured", "no build host is configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    testkit::ScopedEnv cdn("MOLTRIX_CDN", c.cdn);
    const ToolRun run = run_tool("moltrix-install", {(dir / "games").string()});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const auto [failed, last] = closing_lines(run.err);
    EXPECT_TRUE(failed.starts_with("moltrix-install: install failed: ")) << run.err;
    EXPECT_TRUE(last.starts_with(c.starts)) << last;
    EXPECT_TRUE(last.ends_with(c.ends)) << last;
    EXPECT_FALSE(fs::exists(dir / "games"));
  }
}

TEST(InstallCommandLine, LocalFailuresNameThePathAndTheSystemsReason) {
  if (!own_mount_namespace()) GTEST_SKIP() << "no mount namespace here";
  testkit::TempDir dir;
  generate(dir / "root", "--size 2M");
  testkit::NginxHosts hosts(dir / "root");
  testkit::ScopedEnv cdn("MOLTRIX_CDN", hosts.cdn());
  testkit::ScopedEnv platform("MOLTRIX_PLATFORM", "linux-x86_64");
  testkit::ClearedSetting download_log("DOWNLOAD_LOG");
  Tmpfs read_only(dir / "read-only", "size=1m", MS_RDONLY);
  // The install needs room for its chunks, its largest file and 64 MiB besides.
  Tmpfs installed(dir / "installed", "size=128m");
  Tmpfs small(dir / "small", "size=1m");
  if (!read_only.mounted() || !installed.mounted() || !small.mounted()) GTEST_SKIP() << "mounting is not allowed";
  ASSERT_EQ(run_tool("moltrix-install", {installed.path().string()}).exit_code, 0);
  ASSERT_TRUE(installed.make_read_only());

  struct Case {
    std::string name;
    fs::path dir;
    std::string failed;  // the line that says what failed, after "moltrix-install: install failed: "
    std::string failed_ends;
    std::string last;
  };
  const std::string read_only_reason = "Read-only file system (os error 30)";
  const Case cases[] = {
      {"read-only folder", read_only.path(), fmt::format("{}/stable: {}", read_only.path().string(), read_only_reason),
       read_only_reason, read_only_reason},
      {"read-only install", installed.path(),
       fmt::format("{}/stable/.cvl/lock: {}", installed.path().string(), read_only_reason), read_only_reason,
       read_only_reason},
      {"full disk", small.path(), fmt::format("disk-full: {}/stable: the install needs ", small.path().string()),
       " MiB, 1.0 MiB are free", "disk-full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = run_tool("moltrix-install", {c.dir.string()});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const auto [failed, last] = closing_lines(run.err);
    EXPECT_TRUE(failed.starts_with("moltrix-install: install failed: " + c.failed)) << failed;
    EXPECT_TRUE(failed.ends_with(c.failed_ends)) << failed;
    EXPECT_EQ(last, c.last);
  }
  // The run made the folder of the channel on the small disk and kept nothing in it.
  EXPECT_TRUE(fs::is_empty(small.path()));
}

// The game on a drive mounted noexec could never start: the folder is refused before any host is asked, and the
// drive is left as it was.
TEST(InstallCommandLine, ADriveThatRunsNoProgramIsRefusedBeforeAnyHostIsAsked) {
  if (!own_mount_namespace()) GTEST_SKIP() << "no mount namespace here";
  testkit::TempDir dir;
  generate(dir / "root", "--size 300K");
  testkit::RootHost host(dir / "root");
  const RunSettings settings(host.base());
  Tmpfs noexec(dir / "noexec", "size=128m", MS_NOEXEC);
  if (!noexec.mounted()) GTEST_SKIP() << "mounting is not allowed";
  const std::string why =
      "programs cannot run from the drive that holds this folder (it is mounted noexec); choose a folder on another "
      "drive";
  for (const fs::path& games : {noexec.path(), noexec.path() / "games"})
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--repair"}}) {
      std::vector<std::string> command = args;
      command.push_back(games.string());
      const ToolRun run = run_tool("moltrix-install", command);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(closing_lines(run.err),
                std::pair(fmt::format("moltrix-install: install failed: {}/stable: {}", games.string(), why), why));
    }
  EXPECT_EQ(host.server().requests().size(), 0u);
  EXPECT_TRUE(fs::is_empty(noexec.path()));
}

// A channel folder that holds someone's files but no install state is refused before a host is asked, and left as
// it was; an empty one is installed into.
TEST(InstallCommandLine, AFolderOfOtherFilesIsRefused) {
  testkit::TempDir dir;
  generate(dir / "root", "--size 300K");
  struct Case {
    std::string name;
    std::vector<std::string> files;  // in DIR/stable before the run; a name with "->" is a link to what follows
    int exit_code;
  };
  const Case cases[] = {
      {"a file with a game file's name", {"README.txt"}, 1},
      {"a link", {"README.txt->/etc/hostname"}, 1},
      {"empty", {}, 0},
  };
  testkit::RootHost host(dir / "root");
  const RunSettings settings(host.base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path stable = dir / c.name / "stable";
    fs::create_directories(stable);
    for (const std::string& file : c.files) {
      if (const auto arrow = file.find("->"); arrow != std::string::npos)
        fs::create_symlink(file.substr(arrow + 2), stable / file.substr(0, arrow));
      else
        testkit::write_text(stable / file, "mine");
    }
    const int asked = host.count("/channels.json");
    const ToolRun run = run_tool("moltrix-install", {(dir / c.name).string()});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code == 0) continue;
    const std::string why = "the folder holds files but no install state (.cvl); name a new or an empty folder";
    EXPECT_EQ(closing_lines(run.err),
              std::pair(fmt::format("moltrix-install: install failed: {}: {}", stable.string(), why), why));
    EXPECT_EQ(host.count("/channels.json"), asked);
    EXPECT_EQ(std::distance(fs::directory_iterator(stable), fs::directory_iterator()), 1);
    if (fs::is_symlink(stable / "README.txt"))
      EXPECT_EQ(fs::read_symlink(stable / "README.txt"), "/etc/hostname");
    else
      EXPECT_EQ(testkit::read_text(stable / "README.txt"), "mine");
  }
}

// The hosts hold every answer, so the first run waits for channels.json with the folder locked.
TEST(InstallCommandLine, WhileTheHostsHangASecondRunEndsAtOnceAndAStopLeavesNoFolder) {
  testkit::TempDir dir;
  generate(dir / "root", "--size 1M");
  testkit::RootHost host(dir / "root");
  const auto gate = hold_channels(host, dir / "root");
  testkit::ScopedEnv cdn("MOLTRIX_CDN", host.base());
  testkit::ScopedEnv platform("MOLTRIX_PLATFORM", "linux-x86_64");
  const fs::path games = dir / "games";

  testkit::ToolProcess first("moltrix-install", {games.string()});
  ASSERT_TRUE(gate->wait_reached());
  const ToolRun second = run_tool("moltrix-install", {games.string()});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(second.err.ends_with("\nfile-locked\n")) << second.err;
  EXPECT_EQ(host.count("/channels.json"), 1);

  first.signal(SIGINT);
  const ToolRun stopped = first.finish();
  gate->open();
  EXPECT_EQ(stopped.exit_code, 130);
  EXPECT_TRUE(stopped.err.ends_with(
      "moltrix-install: stopped by SIGINT with nothing downloaded; the same command resumes\ncancelled\n"))
      << stopped.err;
  EXPECT_FALSE(fs::exists(games));
}

// What a run may leave in its install folder besides the installed build: staging, or a folder of its own under
// another name.
std::vector<std::string> strays(const fs::path& dir) {
  std::vector<std::string> found;
  if (!fs::exists(dir)) return found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name == "staging" || (name.starts_with('.') && name != ".cvl") || name.starts_with("lock."))
      found.push_back(e.path().lexically_relative(dir).string());
  }
  return found;
}

// Two runs started together on a new folder under `dir`, `pairs` times over: one takes the folder and the other ends
// "file-locked" or, a moment later, runs after it; nothing a failed run made stays once both have ended. The last
// line of a run that did not lose the folder ends in `failure`, empty for success. With `empty_channel_folder`, the
// channel's folder is there, empty, before they start.
void start_pairs_together(const fs::path& dir, const std::string& cdn, const std::string& failure, int pairs,
                          bool empty_channel_folder = false) {
  const RunSettings settings(cdn);
  for (int pair = 0; pair < pairs; ++pair) {
    SCOPED_TRACE(fmt::format("{}, pair {}", dir.string(), pair));
    const fs::path games = dir / std::to_string(pair);
    if (empty_channel_folder) fs::create_directories(games / "stable");
    testkit::ToolProcess first("moltrix-install", {games.string()}), second("moltrix-install", {games.string()});
    const ToolRun runs[] = {first.finish(), second.finish()};
    int lost = 0;
    for (const ToolRun& run : runs) {
      const std::string last = closing_lines(run.err).second;
      if (last == "file-locked") {
        ++lost;
        EXPECT_EQ(run.exit_code, 1);
      } else {
        EXPECT_EQ(run.exit_code, failure.empty() ? 0 : 1) << run.err;
        EXPECT_TRUE(last.ends_with(failure)) << run.err;
      }
    }
    EXPECT_LE(lost, 1);
    EXPECT_EQ(fs::exists(games), failure.empty());
    EXPECT_EQ(strays(games), std::vector<std::string>{});
  }
  // A failed run takes away the folders it made, the parent of the pairs' folders too.
  EXPECT_EQ(fs::exists(dir), failure.empty());
}

// A URL where no host answers.
std::string refusing_host() {
  testkit::HttpsServer gone;
  return gone.url("");
}

constexpr const char* kRefused = ": Connection refused (os error 111)";

// A failed run gives the folder back at once, where a race is likelier: more pairs of those.
TEST(InstallCommandLine, TwoRunsStartedTogetherOnANewFolder) {
  testkit::TempDir dir;
  generate(dir / "root", "--size 300K");
  testkit::NginxHosts hosts(dir / "root");
  start_pairs_together(dir / "installed", hosts.cdn(), "", 20);
  start_pairs_together(dir / "no host answers", refusing_host(), kRefused, 60);
  start_pairs_together(dir / "into an empty folder", hosts.cdn(), "", 20, true);
}

// A stop keeps what the chunk in flight has received, counts it among the bytes kept, and the next run, from any
// host, asks only for the rest and shows what was kept downloaded from the start.
TEST(InstallCommandLine, AStopSaysHowMuchOfTheDownloadIsKeptAndTheSameCommandResumes) {
  testkit::TempDir dir;
  const Manifest build = generate(dir / "root", "--size 2M --chunk-sizes 256K-256K --content random");
  const Chunk held = largest_chunk(build);
  const std::size_t at = 100'000;
  testkit::RootHost host(dir / "root");
  const auto gate = std::make_shared<testkit::Gate>();
  hold_a_chunk(host, dir / "root", held, gate, at);
  std::optional<RunSettings> settings(std::in_place, host.base());
  const fs::path games = dir / "games";

  testkit::ToolProcess stopping("moltrix-install", {games.string()});
  unsigned long long bytes = 0, total = 0;
  // Every chunk is in but the held one, which is in up to its byte `at`.
  ASSERT_TRUE(stopping.read_until([&](const std::string& line) {
    unsigned long long chunks = 0, all = 0;
    return std::sscanf(line.c_str(), "moltrix-install: download %llu/%llu bytes %llu/%llu", &bytes, &total, &chunks,
                       &all) == 4 &&
           chunks + 1 == all && bytes + held.z == total + at;
  }));
  stopping.signal(SIGTERM);
  const ToolRun stopped = stopping.finish();
  gate->open();
  EXPECT_EQ(stopped.exit_code, 143);
  EXPECT_TRUE(stopped.err.ends_with(
      fmt::format("moltrix-install: stopped by SIGTERM: {:.1f} of {:.1f} MiB downloaded are kept; the same command "
                  "resumes\ncancelled\n",
                  static_cast<double>(bytes) / kMiB, static_cast<double>(total) / kMiB)))
      << stopped.err;
  EXPECT_EQ(stopped.err.find("install failed"), std::string::npos) << stopped.err;

  testkit::RootHost other(dir / "root");
  settings.emplace(other.base());
  const ToolRun resumed = run_tool("moltrix-install", {games.string()});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(resumed.report()["chunksDownloaded"], 1);
  EXPECT_EQ(ranges_asked(other, held), std::vector<std::string>{fmt::format("bytes={}-", at)});
  // The figures go on from where the stop left them: what that run brought counts as downloaded.
  const std::string start = fmt::format("moltrix-install: download {}/{} bytes 0/1 chunks", bytes, total);
  EXPECT_EQ(resumed.err.substr(resumed.err.find("moltrix-install: download "), start.size()), start) << resumed.err;
}

// Every entry below `dir` but the state folder, by its path: its type and mode and, for a file, its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".cvl") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    const std::string content = S_ISREG(st.st_mode) ? testkit::read_text(it->path()) : "";
    found[it->path().lexically_relative(dir)] = fmt::format("{:o} {}", st.st_mode, Sha256Digest::of(content).hex());
  }
  return found;
}

// A first install stopped with the small files placed, then a new build that drops one of them and turns another
// into a folder: the same command ends with the folder as a fresh install of the new build leaves it. The files the
// stopped run placed go, the one in the way of the new folder first; a file the player put there, or one of those
// that the player has changed since, stays.
TEST(InstallCommandLine, AFirstInstallStoppedBeforeANewBuildEndsAsTheNewBuild) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> player;  // what the player does in the folder meanwhile
    std::map<std::string, std::string> theirs;    // files of the player's that stay, by path and content
    int deleted;
  };
  const Case cases[] = {
      {"the folder as the run left it", [](const fs::path&) {}, {}, 2},
      {"with the player's files",
       [](const fs::path& stable) {
         testkit::write_text(stable / "data" / "mine.pck", "mine");
         testkit::write_text(stable / "data" / "old.pck", "changed by the player");
       },
       {{"data/mine.pck", "mine"}, {"data/old.pck", "changed by the player"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const Manifest first = generate(dir / "root", "--size 1M");
    testkit::RootHost host(dir / "root");
    const auto gate = std::make_shared<testkit::Gate>();
    hold_a_chunk(host, dir / "root", largest_chunk(first), gate);
    const RunSettings settings(host.base());
    const fs::path games = dir / "games", stable = games / "stable";

    testkit::ToolProcess stopping("moltrix-install", {games.string()});
    ASSERT_TRUE(stopping.read_until([&](const std::string& line) {
      unsigned long long bytes = 0, total = 0, chunks = 0, all = 0;
      return std::sscanf(line.c_str(), "moltrix-install: download %llu/%llu bytes %llu/%llu", &bytes, &total, &chunks,
                         &all) == 4 &&
             chunks + 1 == all;
    }));
    stopping.signal(SIGINT);
    ASSERT_EQ(stopping.finish().exit_code, 130);
    gate->open();
    ASSERT_TRUE(fs::is_regular_file(stable / "data" / "levels"));
    ASSERT_FALSE(fs::exists(stable / ".cvl" / "installed.json"));
    c.player(stable);

    generate(dir / "root", "--size 1M --build 2");
    const ToolRun resumed = run_tool("moltrix-install", {games.string()});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(resumed.report()["filesDeleted"], c.deleted);
    ASSERT_EQ(run_tool("moltrix-install", {(dir / "fresh").string()}).exit_code, 0);
    auto expected = tree(dir / "fresh" / "stable");
    for (const auto& [path, content] : c.theirs)
      expected[path] = fmt::format("{:o} {}", S_IFREG | 0644, Sha256Digest::of(content).hex());
    EXPECT_EQ(tree(stable), expected);
  }
}

// Behind a proxy or NAT that ends every connection after so many bytes, every answer adds to what is held: the
// install finishes, each byte of each chunk sent once, and no try counts as failed.
TEST(InstallCommandLine, HostsThatCutEveryAnswerStillInstallSendingEachByteOnce) {
  testkit::TempDir dir;
  const Manifest build = generate(dir / "root", "--size 2M --chunk-sizes 256K-256K --content random");
  testkit::RootHost host(dir / "root");
  const std::size_t cut = 64 << 10;
  host.cut_answers_after(cut);
  const RunSettings settings(host.base());
  const ToolRun run = run_tool("moltrix-install", {(dir / "games").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err.find("launcher: chunk"), std::string::npos) << run.err;
  for (const FileEntry& f : build.files)
    for (const Chunk& c : f.chunks)
      EXPECT_EQ(host.count(chunk_url("", c.h)), static_cast<int>((c.z + cut - 1) / cut)) << c.h.hex();
}

// A run killed while whole chunks wait in memory for their file (its first chunk is still on its way) loses none of
// them: the held file of each stays until the file is placed, and the next run asks no host for them. Each of them
// pauses after its first piece, long enough for the tool to keep what arrives.
TEST(InstallCommandLine, AKilledRunKeepsTheWholeChunksThatWaitForTheirFile) {
  testkit::TempDir dir;
  const Manifest build = generate(dir / "root", "--size 2M --chunk-sizes 256K-256K --pack-chunks 8 --content random");
  const FileEntry* pack = &build.files[0];
  for (const FileEntry& f : build.files)
    if (f.chunks.size() > pack->chunks.size()) pack = &f;
  ASSERT_GE(pack->chunks.size(), 4u);
  const Chunk first = pack->chunks[0];
  testkit::RootHost host(dir / "root");
  const auto gate = std::make_shared<testkit::Gate>();
  hold_a_chunk(host, dir / "root", first, gate, 1000);
  const std::size_t piece = 16 << 10;
  for (const FileEntry& f : build.files)
    for (const Chunk& c : f.chunks) {
      if (c.h == first.h) continue;
      const std::string path = chunk_url("", c.h);
      host.answer(path, {.body = testkit::read_text(dir / "root" / path.substr(1)),
                         .piece = piece,
                         .before_piece = [piece](std::size_t sent) {
                           if (sent == piece) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                         }});
    }
  std::optional<RunSettings> settings(std::in_place, host.base());
  const fs::path games = dir / "games";

  testkit::ToolProcess killed("moltrix-install", {games.string()});
  ASSERT_TRUE(killed.read_until([&](const std::string& line) {
    unsigned long long bytes = 0, total = 0, chunks = 0, all = 0;
    return std::sscanf(line.c_str(), "moltrix-install: download %llu/%llu bytes %llu/%llu", &bytes, &total, &chunks,
                       &all) == 4 &&
           chunks + 1 == all;
  }));
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.finish().exit_code, -SIGKILL);
  gate->open();

  testkit::RootHost other(dir / "root");
  settings.emplace(other.base());
  const ToolRun resumed = run_tool("moltrix-install", {games.string()});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  for (const Chunk& c : pack->chunks) {
    if (c.h == first.h) continue;
    EXPECT_TRUE(ranges_asked(other, c).empty()) << c.h.hex();
  }
  EXPECT_EQ(ranges_asked(other, first).size(), 1u);
  const ToolRun repair = run_tool("moltrix-install", {"--repair", games.string()});
  ASSERT_EQ(repair.exit_code, 0) << repair.err;
  EXPECT_EQ(repair.report()["repaired"], 0);
}

// A run killed while a chunk arrives loses at most the last batch of what that chunk received: the next run asks
// any host for the rest only. The host sends the chunk's first MiB slowly enough (a third of a second) for the tool
// to see that the rest would take seconds at that pace, which makes it keep what arrives.
TEST(InstallCommandLine, AKilledRunLeavesTheBytesOfAChunkInFlightForTheNext) {
  testkit::TempDir dir;
  const Manifest build = generate(dir / "root", "--size 24M --chunk-sizes 20M-20M --content random");
  const Chunk big = largest_chunk(build);
  testkit::RootHost host(dir / "root");
  const auto gate = std::make_shared<testkit::Gate>();
  const std::string path = chunk_url("", big.h);
  host.answer(path, {.body = testkit::read_text(dir / "root" / path.substr(1)),
                     .hold = gate,
                     .hold_at = install::kHeldBatch * 3 / 2,
                     .piece = 64 << 10,
                     .before_piece = [](std::size_t sent) {
                       if (sent < install::kHeldBatch) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     }});
  std::optional<RunSettings> settings(std::in_place, host.base());
  const fs::path games = dir / "games";
  const auto held = install::held_file(install::staging_chunks_dir(games / "stable"), big.h);

  testkit::ToolProcess killed("moltrix-install", {games.string()});
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(held) && fs::file_size(held) >= install::kHeldBatch; }));
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.finish().exit_code, -SIGKILL);
  gate->open();
  const auto kept = fs::file_size(held);

  testkit::RootHost other(dir / "root");
  settings.emplace(other.base());
  const ToolRun resumed = run_tool("moltrix-install", {games.string()});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(ranges_asked(other, big), std::vector<std::string>{fmt::format("bytes={}-", kept)});
  const ToolRun repair = run_tool("moltrix-install", {"--repair", games.string()});
  ASSERT_EQ(repair.exit_code, 0) << repair.err;
  EXPECT_EQ(repair.report()["repaired"], 0);
}

TEST(InstallCommandLine, OnATerminalALogLineTakesThePlaceOfTheProgressLine) {
  testkit::TempDir dir;
  const Manifest build = generate(dir / "root", "--size 2M --chunk-sizes 256K-256K");
  testkit::RootHost good(dir / "root"), missing(dir / "root");
  for (const FileEntry& f : build.files)
    for (const Chunk& c : f.chunks) missing.answer(chunk_url("", c.h), {.status = 404});
  // The last host gets the first chunk; its failure is logged while the progress line stands.
  testkit::ScopedEnv cdn("MOLTRIX_CDN", good.base() + "," + missing.base());
  testkit::ScopedEnv platform("MOLTRIX_PLATFORM", "linux-x86_64");
  testkit::ClearedSetting download_log("DOWNLOAD_LOG");

  const ToolRun run = run_tool("moltrix-install", {(dir / "games").string()}, {.terminal = true});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::size_t logged = 0;
  for (auto at = run.err.find("launcher: chunk "); at != std::string::npos;
       at = run.err.find("launcher: chunk ", at + 1), ++logged) {
    EXPECT_TRUE(at >= 4 && run.err.compare(at - 4, 4, "\r\x1b[K") == 0) << run.err.substr(0, at);
    const std::string after = run.err.substr(run.err.find("\r\n", at) + 2, 9);
    EXPECT_TRUE(after.starts_with("prepare ") || after.starts_with("download ")) << after;
  }
  EXPECT_GT(logged, 0u) << run.err;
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
  const ToolRun repair = run_tool("moltrix-install", {"--repair", (dir / "on-terminal").string()}, {.terminal = true});
  ASSERT_EQ(repair.exit_code, 0) << repair.err;
  EXPECT_NE(
      repair.err.find(fmt::format("\r\nChecked stable 1.0.0 at {} in ", (dir / "on-terminal" / "stable").string())),
      std::string::npos)
      << repair.err;
  EXPECT_NE(repair.err.find(fmt::format(": all {} files are intact.", terminal.report()["filesWritten"].get<int>())),
            std::string::npos)
      << repair.err;

  const ToolRun piped = run_tool("moltrix-install", {(dir / "piped").string()});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find("Installed"), std::string::npos) << piped.err;
  EXPECT_NE(piped.err.find("\nmoltrix-install: download "), std::string::npos) << piped.err;
  EXPECT_NE(piped.err.find(" chunks "), std::string::npos) << piped.err;
}

// The install gives the game program 0755 and every other file 0644; a repair gives back the same in place, with
// no download, and names those files among the repaired ones.
TEST(InstallCommandLine, ARepairGivesBackTheModes) {
  testkit::TempDir dir;
  const Manifest build = generate(dir / "root", "--size 1M");
  testkit::NginxHosts hosts(dir / "root");
  testkit::ScopedEnv cdn("MOLTRIX_CDN", hosts.cdn());
  testkit::ScopedEnv platform("MOLTRIX_PLATFORM", "linux-x86_64");
  testkit::ClearedSetting download_log("DOWNLOAD_LOG");
  const fs::path games = dir / "games", stable = games / "stable";
  ASSERT_EQ(run_tool("moltrix-install", {games.string()}).exit_code, 0);
  const auto set_mode = [&](const char* path, unsigned mode) {
    ASSERT_EQ(::chmod((stable / path).c_str(), mode), 0) << path;
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> repaired;  // in the manifest's order
    std::string summary;                // after "Repaired ... in DIR", or "" for an intact install
    bool downloads;
  };
  const Case cases[] = {
      {"modes as installed", [] {}, {}, "", false},
      {"game program without its x bits", [&] { set_mode("moltrix", 0644); }, {"moltrix"}, " (1 by mode alone)", false},
      {"plain file with x bits", [&] { set_mode("README.txt", 0755); }, {"README.txt"}, " (1 by mode alone)", false},
      {"a mode beside a damaged file",
       [&] {
         set_mode("moltrix", 0600);
         testkit::write_text(stable / "README.txt", "damaged");
       },
       {"moltrix", "README.txt"},
       " (1 by mode alone)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const FileEntry& f : build.files) set_mode(f.path.c_str(), f.mode());
    c.change();
    const ToolRun run = run_tool("moltrix-install", {"--repair", games.string()}, {.terminal = true});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const json::Sorted report = run.report();
    std::vector<std::string> expected;
    for (const FileEntry& f : build.files)
      if (std::ranges::find(c.repaired, f.path) != c.repaired.end()) expected.push_back(f.path);
    EXPECT_EQ(report["files"], json::Sorted(expected));
    EXPECT_EQ(report["repaired"], expected.size());
    EXPECT_EQ(report["report"]["chunksDownloaded"].get<int>() > 0, c.downloads);
    const std::string summary = c.repaired.empty()
                                    ? fmt::format(": all {} files are intact.", build.files.size())
                                    : fmt::format("\r\nRepaired {} of {} files of 1.0.0 in {}{} in ", expected.size(),
                                                  build.files.size(), stable.string(), c.summary);
    EXPECT_NE(run.err.find(summary), std::string::npos) << run.err;
    for (const FileEntry& f : build.files) {
      struct stat st {};
      ASSERT_EQ(::lstat((stable / f.path).c_str(), &st), 0) << f.path;
      EXPECT_EQ(st.st_mode & 07777, f.mode()) << f.path;
    }
  }
}

// Everything in `dir`, by its path below it, sorted.
std::vector<std::string> everything_in(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) found.push_back(e.path().lexically_relative(dir));
  std::ranges::sort(found);
  return found;
}

// A drive that keeps no Unix file modes and whose FUSE driver has no rename that refuses to replace and keeps a
// file removed while open as a hidden file: NTFS through ntfs-3g with its default options.
class OnNtfs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = testkit::NtfsMount::unavailable()) GTEST_SKIP() << *why;
    ntfs_.emplace();
  }
  std::optional<testkit::NtfsMount> ntfs_;
};

// Every file shows 0777, which serves every file: a repair of an intact install says so, every time.
TEST_F(OnNtfs, AnInstallAndItsRepairsSayWhatTheyDid) {
  testkit::TempDir dir;
  const Manifest build = generate(dir / "root", "--size 1M");
  testkit::NginxHosts hosts(dir / "root");
  const RunSettings settings(hosts.cdn());
  const fs::path games = ntfs_->path() / "games", stable = games / "stable";
  const ToolRun installed = run_tool("moltrix-install", {games.string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const struct {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> repaired;
  } cases[] = {
      {"intact", [] {}, {}},
      {"a file damaged", [&] { testkit::write_text(stable / "README.txt", "damaged"); }, {"README.txt"}},
      {"intact again", [] {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const ToolRun run = run_tool("moltrix-install", {"--repair", games.string()}, {.terminal = true});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.report()["files"], json::Sorted(c.repaired));
    const std::string summary = c.repaired.empty()
                                    ? fmt::format(": all {} files are intact.", build.files.size())
                                    : fmt::format("\r\nRepaired {} of {} files of 1.0.0 in {} in ", c.repaired.size(),
                                                  build.files.size(), stable.string());
    EXPECT_NE(run.err.find(summary), std::string::npos) << run.err;
  }
  for (const FileEntry& f : build.files) {
    EXPECT_EQ(::access((stable / f.path).c_str(), f.exec ? R_OK | X_OK : R_OK), 0) << f.path;
    EXPECT_EQ(Sha256Digest::of(testkit::read_text(stable / f.path)), f.sha256) << f.path;
  }
}

// Stopped while the hosts hold every answer: the run leaves nothing it made, whether it made the folder named or
// only the channel's folder in it, and the same command then installs.
TEST_F(OnNtfs, AFirstRunStoppedBeforeAnyDownloadLeavesNothing) {
  testkit::TempDir dir;
  generate(dir / "root", "--size 300K");
  testkit::RootHost host(dir / "root");
  const auto gate = hold_channels(host, dir / "root");
  const RunSettings settings(host.base());
  const fs::path dirs[] = {ntfs_->path() / "games", ntfs_->path()};
  std::size_t stops = 0;
  for (const fs::path& games : dirs) {
    SCOPED_TRACE(games.string());
    testkit::ToolProcess run("moltrix-install", {games.string()});
    ASSERT_TRUE(gate->wait_reached(++stops));
    run.signal(SIGINT);
    const ToolRun stopped = run.finish();
    EXPECT_EQ(stopped.exit_code, 130) << stopped.err;
    EXPECT_EQ(everything_in(ntfs_->path()), std::vector<std::string>{});
  }
  gate->open();
  const ToolRun resumed = run_tool("moltrix-install", {ntfs_->path().string()});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
}

TEST_F(OnNtfs, TwoRunsStartedTogetherOnANewFolder) {
  testkit::TempDir dir;
  generate(dir / "root", "--size 300K");
  testkit::NginxHosts hosts(dir / "root");
  start_pairs_together(ntfs_->path() / "installed", hosts.cdn(), "", 10);
  start_pairs_together(ntfs_->path() / "no host answers", refusing_host(), kRefused, 30);
}

}  // namespace
}  // namespace cv
