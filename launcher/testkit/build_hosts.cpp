#include "build_hosts.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace cv::testkit {
namespace {

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string env_dir(const char* name) {
  const char* dir = std::getenv(name);
  if (!dir) throw std::runtime_error(fmt::format("{} is not set (run the tests through ctest)", name));
  return dir;
}

// Runs a shell command and gives its standard output; throws when it ends with an error.
std::string run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

std::string hosts_script() { return quoted(env_dir("CVTEST_SOURCE_DIR") + "/tools/build-hosts.sh"); }

}  // namespace

std::string run_genbuild(const std::filesystem::path& root, const std::string& args) {
  return run(fmt::format("{} --out {} {}", quoted(env_dir("CVTEST_BIN_DIR") + "/moltrix-genbuild"),
                         quoted(root.string()), args));
}

NginxHosts::NginxHosts(const std::filesystem::path& root, int count) {
  const std::string out = run(fmt::format("bash {} start {} {} {}", hosts_script(), quoted((state_ / "hosts").string()),
                                          quoted(root.string()), count));
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    bases_.push_back(out.substr(start, end - start));
}

NginxHosts::~NginxHosts() {
  const std::string command = fmt::format("bash {} stop {}", hosts_script(), quoted((state_ / "hosts").string()));
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "testkit: could not stop the build hosts\n");
}

std::string NginxHosts::cdn() const {
  std::string out;
  for (const auto& base : bases_) out += (out.empty() ? "" : ",") + base;
  return out;
}

}  // namespace cv::testkit
