/*
 * Starts a program in a child process with its outputs redirected, then collects what it wrote and
 * how it ended. Whatever can throw while setting up is done before the fork; after it the child
 * reports failed steps by exit code: 125 for the mounts, 126 for the working folder, 127 for the
 * exec. The parent reads standard error line by line, on demand or in `finish`, and `finish` then
 * reads standard output and reaps the process. `finish` closes both streams, so it ends the use of
 * the object.
 */
#include "tool_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace cv::testkit {
namespace {

// Both ends of where the program's standard error goes.
struct ErrChannel {
  int read = -1;
  int write = -1;
};

ErrChannel err_channel(bool terminal) {
  int fds[2];
  // openpty and pipe both put the end to read from first, the terminal's master side or the pipe's
  // reading end, so the caller need not tell them apart.
  if (terminal ? ::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0 : ::pipe(fds) != 0)
    throw std::runtime_error("no channel for standard error");
  return {fds[0], fds[1]};
}

// Source and target of each file of `etc`.
using Mounts = std::vector<std::pair<std::string, std::string>>;

// Listed in the parent, so that an unreadable folder throws in the test instead of in the forked
// child.
Mounts etc_mounts(const std::filesystem::path& etc) {
  Mounts mounts;
  if (!etc.empty())
    for (const auto& entry : std::filesystem::directory_iterator(etc))
      mounts.emplace_back(entry.path().string(), "/etc/" + entry.path().filename().string());
  return mounts;
}

// In the child: a mount namespace of its own, in which the files replace those of /etc.
void mount_over_etc(const Mounts& mounts) {
  if (mounts.empty()) return;
  // A new namespace starts as a copy whose mounts may still be shared with the original; making
  // everything private keeps the binds below from spreading to the machine's own /etc.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(125);
  for (const auto& [source, target] : mounts)
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(125);
}

[[noreturn]] void exec_child(const std::string& program, const std::vector<std::string>& args, int out, int err,
                             const ToolOptions& options, const Mounts& mounts) {
  ::setpgid(0, 0);
  mount_over_etc(mounts);
  // The file is opened without O_CREAT, so it must exist already. dup2 clears close-on-exec on
  // descriptor 1, while the descriptor it was copied from closes at the exec.
  if (!options.out_file)
    ::dup2(out, 1);
  else if (options.out_file->empty())
    ::close(1);
  else
    ::dup2(::open(options.out_file->c_str(), O_WRONLY | O_CLOEXEC), 1);
  ::dup2(err, 2);
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
  std::vector<std::string> command{program};
  // The shell takes the program as $0 and the arguments added below as "$@". The trailing exit
  // keeps the program from being the last command, which some shells would exec in their own
  // place, leaving no waiting parent.
  if (options.wrapped) command = {"/bin/sh", "-c", R"("$0" "$@"; exit $?)", program};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace

ToolProcess::ToolProcess(const std::string& name, const std::vector<std::string>& args, const ToolOptions& options) {
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  const ErrChannel err = err_channel(options.terminal);
  const std::string program = std::string(std::getenv("CVTEST_BIN_DIR")) + "/" + name;
  const Mounts mounts = etc_mounts(options.etc);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(out_pipe[0]);
    ::close(err.read);
    exec_child(program, args, out_pipe[1], err.write, options, mounts);
  }
  ::setpgid(pid_, pid_);
  ::close(out_pipe[1]);
  ::close(err.write);
  // The parent has closed its writing ends by now; if it kept them, its reads would never come to
  // an end. Both sides call setpgid, so the group exists whichever of them runs first.
  out_ = out_pipe[0];
  err_ = ::fdopen(err.read, "r");
}

ToolProcess::~ToolProcess() {
  // `finish` sets `pid_` to -1, so nothing is left to kill after it. Otherwise the whole group is
  // killed first, since a surviving descendant with an output open would keep `finish` reading.
  if (pid_ < 0) return;
  ::kill(-pid_, SIGKILL);
  finish();
}

bool ToolProcess::read_until(const std::function<bool(const std::string&)>& seen) {
  // A pseudo-terminal's reader gets an error instead of an end once the program has gone; both end the loop.
  char line[4096];
  // fgets hands over at most 4095 characters at a time, so a longer line reaches `seen` in pieces.
  while (std::fgets(line, sizeof line, err_)) {
    run_.err += line;
    if (seen(line)) return true;
  }
  return false;
}

void ToolProcess::signal(int sig) { ::kill(pid_, sig); }

bool ToolProcess::pending(int sig) const {
  std::ifstream status(fmt::format("/proc/{}/status", pid_));
  // ShdPnd is a hexadecimal mask of the signals pending for the whole process, with signal n at
  // bit n - 1. SIGTERM, 15, shows as 4000: shifted right by 14 it leaves 1.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

bool ToolProcess::ended() const {
  siginfo_t info{};
  // WNOWAIT leaves the process to be reaped by `finish`. With WNOHANG the call also succeeds while
  // the process runs, but then si_pid stays 0.
  return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

void ToolProcess::stall_err() {
  // A second writing end of the pipe, through the reading end's name.
  const int fd = ::open(fmt::format("/proc/self/fd/{}", ::fileno(err_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no writing end of standard error");
  const std::string page(4096, '.');
  // A pipe takes a write of 4096 bytes whole or not at all, so single bytes fill what is left.
  // Only this new opening is non-blocking; the program's own writes still wait. The dots end up in
  // the collected `err`.
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  while (::write(fd, page.data(), 1) > 0) {
  }
  ::close(fd);
}

ToolRun ToolProcess::finish() {
  read_until([](const std::string&) { return false; });
  std::fclose(err_);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) run_.out.append(buffer, n);
  ::close(out_);
  int status = 0;
  ::waitpid(std::exchange(pid_, -1), &status, 0);
  // A process ended by SIGKILL gives -9. When wrapped, the status is the shell's, which reports a
  // program killed that way as 137, 128 plus the signal.
  run_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return run_;
}

ToolRun run_tool(const std::string& name, const std::vector<std::string>& args, const ToolOptions& options) {
  ToolProcess tool(name, args, options);
  // When wrapped, the signal ends only the shell; `finish` then still reads until the program
  // itself lets go of the outputs.
  if (options.kill_at && tool.read_until(options.kill_at)) tool.signal(SIGKILL);
  return tool.finish();
}

}  // namespace cv::testkit
