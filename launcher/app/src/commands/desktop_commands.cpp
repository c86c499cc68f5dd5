#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include "commands/command_bodies.hpp"
#include "commands/site.hpp"
#include "detached.hpp"
#include "log.hpp"

extern char** environ;

namespace cv::app {
namespace {

// Starts the opener without a shell; a thread of its own reaps it so no click leaves a zombie behind.
std::expected<void, std::string> start_opener(const std::string& program, const std::string& url) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  run_detached([pid] { ::waitpid(pid, nullptr, 0); });
  return {};
}

}  // namespace

Answer open_site_url(App& app, const std::string& path_or_url) {
  const auto url = resolve_site_url(path_or_url);
  if (!url) return std::unexpected(url.error());
  log::line("launcher: open site {}", *url);
  if (auto started = start_opener(app.url_opener, *url); !started) {
    log::line("launcher: open site failed: {}", started.error());
    return std::unexpected("open-failed");
  }
  return nullptr;
}

void restart_launcher(App& app) { app.shell.restart(); }

}  // namespace cv::app
