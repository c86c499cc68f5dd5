// moltrix-fake-game: a stand-in for the game program in launch tests. It records how it was started, may wait
// for the test, then ends as the test asks. Steered by its environment (inherited from the launcher):
//
//   FAKE_GAME_RECORD=FILE  writes {"args", "cwd", "env", "leader", "streams"} as JSON to FILE first
//   FAKE_GAME_HOLD=FIFO    then waits until the test opens the FIFO for writing and closes it
//   FAKE_GAME_SIGNAL=N     then dies by signal N
//   FAKE_GAME_EXIT=N       else exits with code N (0 without it)

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

extern char** environ;

namespace {

std::string link_target(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

void record(const char* file, int argc, char** argv) {
  nlohmann::ordered_json out;
  out["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) out["args"].push_back(argv[i]);
  out["cwd"] = std::filesystem::current_path().string();
  out["env"] = nlohmann::json::object();
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    out["env"][text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
  }
  out["leader"] = ::getsid(0) == ::getpid() && ::getpgrp() == ::getpid();
  out["streams"] = {link_target("/proc/self/fd/0"), link_target("/proc/self/fd/1"), link_target("/proc/self/fd/2")};
  const std::string temp = std::string(file) + ".tmp";
  std::ofstream(temp) << out.dump();
  std::filesystem::rename(temp, file);
}

void hold(const char* fifo) {
  const int fd = ::open(fifo, O_RDONLY);
  if (fd < 0) return;
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* file = std::getenv("FAKE_GAME_RECORD")) record(file, argc, argv);
  if (const char* fifo = std::getenv("FAKE_GAME_HOLD")) hold(fifo);
  if (const char* signal = std::getenv("FAKE_GAME_SIGNAL")) {
    std::signal(std::atoi(signal), SIG_DFL);
    std::raise(std::atoi(signal));
  }
  const char* code = std::getenv("FAKE_GAME_EXIT");
  return code ? std::atoi(code) : 0;
}
