#pragma once
// Runs one of the build's programs as a player would: a real process, its two output streams kept apart.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "json.hpp"

namespace cv::testkit {

struct ToolRun {
  int exit_code = -1;  // minus the signal for a process that a signal ended
  std::string out;
  std::string err;
  json::Sorted report() const { return json::Sorted::parse(out); }
};

struct ToolOptions {
  std::filesystem::path cwd{};  // the test's own when empty
  bool terminal = false;        // standard error on a pseudo-terminal instead of a pipe
  // Sees each line of standard error as it comes; true kills the program.
  std::function<bool(const std::string&)> kill_at{};
};

// `name` from the build's program folder with the given arguments; waits for it to end.
ToolRun run_tool(const std::string& name, const std::vector<std::string>& args, const ToolOptions& options = {});

}  // namespace cv::testkit
