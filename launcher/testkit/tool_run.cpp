#include "tool_run.hpp"

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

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
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

}  // namespace

ToolRun run_tool(const std::string& name, const std::vector<std::string>& args, const ToolOptions& options) {
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  const ErrChannel err = err_channel(options.terminal);
  const std::string program = std::string(std::getenv("CVTEST_BIN_DIR")) + "/" + name;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out_pipe[0]);
    ::close(err.read);
    exec_child(program, args, out_pipe[1], err.write, options);
  }
  ::close(out_pipe[1]);
  ::close(err.write);
  ToolRun run;
  // A pseudo-terminal's reader gets an error instead of an end once the program has gone; both end the loop.
  FILE* err_stream = ::fdopen(err.read, "r");
  char line[4096];
  bool killed = false;
  while (std::fgets(line, sizeof line, err_stream)) {
    run.err += line;
    if (!killed && options.kill_at && options.kill_at(line)) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  std::fclose(err_stream);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, n);
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return run;
}

}  // namespace cv::testkit
