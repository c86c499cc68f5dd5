/*
 * Runs an X server as a child process for the lifetime of the object. The constructor blocks until
 * the server reports its display number through a pipe, so clients can connect as soon as it
 * returns, and only then sets DISPLAY. The destructor undoes this in reverse order and waits for
 * the server to exit.
 */
#include "xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

extern char** environ;

namespace cv::testkit {

bool Xvfb::available() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

Xvfb::Xvfb(int width, int height) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  // Xvfb writes the display number it chose to the descriptor named by -displayfd once it accepts clients.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const std::string fd = std::to_string(pipe_fds[1]);
  std::vector<std::string> arguments = {"/usr/bin/Xvfb", "-displayfd", fd,    "-screen", "0",
                                        screen,          "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child keeps the writing end under the number passed in `fd`, since pipe sets no
  // close-on-exec flag; it has no use for the reading end.
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }
  std::string number;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(pipe_fds[0]);
  // With the parent's writing end closed, a server that exits before reporting ends the read loop
  // with no digits. It is reaped here because the destructor does not run when a constructor
  // throws.
  if (number.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb gave no display");
  }
  display_ = ":" + number;
  env_.emplace("DISPLAY", display_);
}

Xvfb::~Xvfb() {
  // DISPLAY gets its earlier value back while the server still runs, so it does not name a display
  // that is gone.
  env_.reset();
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace cv::testkit
