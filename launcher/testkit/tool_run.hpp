#pragma once
// Runs one of the build's programs as a player would: a real process, its two output streams kept apart.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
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
  // Started by a shell that waits for it, as a wrapper script would.
  bool wrapped = false;
  // Standard output to this file instead of a pipe (then `ToolRun::out` stays empty); an empty path closes it.
  std::optional<std::filesystem::path> out_file{};
  // A folder of files that the program sees in place of their namesakes in /etc, mounted over them in a mount
  // namespace of its own (root only).
  std::filesystem::path etc{};
};

// One of the build's programs while it runs, leading a process group of its own (killed whole with the object,
// so nothing it started outlives a failed test).
class ToolProcess {
 public:
  ToolProcess(const std::string& name, const std::vector<std::string>& args, const ToolOptions& options = {});
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Reads standard error up to the first line for which `seen` is true; false when the output ends first.
  bool read_until(const std::function<bool(const std::string&)>& seen);
  // To the process started: the shell when wrapped.
  void signal(int sig);
  // Whether `sig` waits for the process to take it.
  bool pending(int sig) const;
  // Whether the process has ended; `finish` still tells how.
  bool ended() const;
  // Fills the pipe of standard error, so that the program's next write there waits, as for a reader that stopped
  // reading; read on by `finish`.
  void stall_err();
  // Reads both outputs to their end (once every process that holds them has ended) and waits for the process.
  ToolRun finish();

 private:
  int pid_ = -1;
  int out_ = -1;
  std::FILE* err_ = nullptr;
  ToolRun run_;
};

// `name` from the build's program folder with the given arguments; waits for it to end.
ToolRun run_tool(const std::string& name, const std::vector<std::string>& args, const ToolOptions& options = {});

}  // namespace cv::testkit
