#include "tool_run.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
  if (terminal ? ::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0 : ::pipe(fds) != 0)
    throw std::runtime_error("no channel for standard error");
  return {fds[0], fds[1]};
}

[[noreturn]] void exec_child(const std::string& program, const std::vector<std::string>& args, int out, int err,
                             const ToolOptions& options) {
  ::setpgid(0, 0);
  if (!options.out_file)
    ::dup2(out, 1);
  else if (options.out_file->empty())
    ::close(1);
  else
    ::dup2(::open(options.out_file->c_str(), O_WRONLY | O_CLOEXEC), 1);
  ::dup2(err, 2);
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
  std::vector<std::string> command{program};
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
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(out_pipe[0]);
    ::close(err.read);
    exec_child(program, args, out_pipe[1], err.write, options);
  }
  ::setpgid(pid_, pid_);
  ::close(out_pipe[1]);
  ::close(err.write);
  out_ = out_pipe[0];
  err_ = ::fdopen(err.read, "r");
}

ToolProcess::~ToolProcess() {
  if (pid_ < 0) return;
  ::kill(-pid_, SIGKILL);
  finish();
}

bool ToolProcess::read_until(const std::function<bool(const std::string&)>& seen) {
  // A pseudo-terminal's reader gets an error instead of an end once the program has gone; both end the loop.
  char line[4096];
  while (std::fgets(line, sizeof line, err_)) {
    run_.err += line;
    if (seen(line)) return true;
  }
  return false;
}

void ToolProcess::signal(int sig) { ::kill(pid_, sig); }

ToolRun ToolProcess::finish() {
  read_until([](const std::string&) { return false; });
  std::fclose(err_);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) run_.out.append(buffer, n);
  ::close(out_);
  int status = 0;
  ::waitpid(std::exchange(pid_, -1), &status, 0);
  run_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return run_;
}

ToolRun run_tool(const std::string& name, const std::vector<std::string>& args, const ToolOptions& options) {
  ToolProcess tool(name, args, options);
  if (options.kill_at && tool.read_until(options.kill_at)) tool.signal(SIGKILL);
  return tool.finish();
}

}  // namespace cv::testkit
