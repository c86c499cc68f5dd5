/*
 * Starts the API server as a child process and learns its port from the first line it prints. The
 * constructor blocks on a pipe from the child's standard output until that line or the end of the
 * stream arrives; the destructor sends SIGTERM and waits for the child to end.
 */
#include "fake_api.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace cv::testkit {

FakeApi::FakeApi(std::vector<std::string> arguments) {
  const char* bin = std::getenv("CVTEST_BIN_DIR");
  if (!bin) throw std::runtime_error("CVTEST_BIN_DIR is not set (run the tests through ctest)");
  const std::string program = std::string(bin) + "/moltrix-fake-api";
  arguments.insert(arguments.begin(), {program, "--port", "0"});
  std::vector<char*> argv;
  // argv points into the strings of arguments, so that vector must not change until the spawn is
  // done.
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Both ends close on exec; the copy that dup2 makes on standard output does not, so the child
  // inherits only that one.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + program);
  }
  // The first line is "listening on {port}"; the pipe closes without it if the program fails.
  std::string line;
  // The stream can end only because the parent closed its own write end above; otherwise the read
  // would block after the child died.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // No destructor runs when a constructor throws, so the child is reaped here.
  if (!line.starts_with("listening on ")) {
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("moltrix-fake-api did not start");
  }
  // The prefix is 13 characters long, so "listening on 8443" leaves "8443".
  port_ = static_cast<std::uint16_t>(std::stoul(line.substr(13)));
}

FakeApi::~FakeApi() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string FakeApi::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace cv::testkit
