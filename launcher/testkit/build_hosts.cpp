/*
 * Turns test requests into shell commands: one runs the build generator and returns what it
 * printed, others start and stop nginx hosts through a script. Programs and scripts are found
 * through environment variables, and an unset one throws. The start command prints one base
 * address a line, kept in that order; stopping and byte counting rely on the same state directory
 * that start was given.
 */
#include "build_hosts.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace cv::testkit {
namespace {

std::string quoted(const std::string& text) {
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so each one closes the string, adds an escaped
  // quote and opens it again: a'b becomes 'a'\''b'.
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
  // pclose gives the wait status, so a nonzero exit, a death by signal and a failed pclose all
  // throw, and the output is dropped.
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

std::string hosts_script() { return quoted(env_dir("CVTEST_SOURCE_DIR") + "/tools/build-hosts.sh"); }

}  // namespace

// The root is quoted and stays one argument, while args goes in as it is and the shell splits it
// into several.
std::string run_genbuild(const std::filesystem::path& root, const std::string& args) {
  return run(fmt::format("{} --out {} {}", quoted(env_dir("CVTEST_BIN_DIR") + "/moltrix-genbuild"),
                         quoted(root.string()), args));
}

NginxHosts::NginxHosts(const std::filesystem::path& root, int count, const std::vector<std::string>& rates) {
  std::string command = fmt::format("bash {} start {} {} {}", hosts_script(), quoted((state_ / "hosts").string()),
                                    quoted(root.string()), count);
  for (const auto& rate : rates) command += " " + quoted(rate);
  const std::string out = run(command);
  // Only text ended by a newline becomes a base; a last line without one is ignored.
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    bases_.push_back(out.substr(start, end - start));
}

NginxHosts::~NginxHosts() {
  const std::string command = fmt::format("bash {} stop {}", hosts_script(), quoted((state_ / "hosts").string()));
  // Reports a failed stop on standard error, since an exception leaving a destructor would end the
  // test process.
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "testkit: could not stop the build hosts\n");
}

std::uint64_t NginxHosts::bytes_sent(std::size_t host) const {
  std::ifstream log(state_ / "hosts" / fmt::format("host-{}", host) / "access.log");
  std::uint64_t total = 0;
  // nginx's combined format: ... "GET /path HTTP/2.0" status body_bytes_sent "referer" "agent"
  for (std::string line; std::getline(log, line);) {
    const auto request = line.find('"');
    // Finds the quote that closes the request; a line without an opening quote passes npos on and
    // is skipped below.
    const auto after = request == std::string::npos ? request : line.find('"', request + 1);
    int status = 0;
    unsigned long long bytes = 0;
    // The text ` 200 512 "-"` scans as status 200 and 512 bytes; the status is read only to reach
    // the second number.
    if (after != std::string::npos && std::sscanf(line.c_str() + after + 1, "%d %llu", &status, &bytes) == 2)
      total += bytes;
  }
  return total;
}

std::string NginxHosts::cdn() const {
  std::string out;
  for (const auto& base : bases_) out += (out.empty() ? "" : ",") + base;
  return out;
}

}  // namespace cv::testkit
