#pragma once
// Starting the game program: its command line and environment, a detached start in a session of its own with
// the standard streams on the null device, the check of its first moments, and the wording of a wait status.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace cv::launch {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct LaunchSpec {
  std::filesystem::path exe;
  std::filesystem::path cwd;
  std::vector<std::string> args;
  EnvPairs env;  // set over the launcher's own environment, in order
};

// A started process; `status` is its raw wait status once it has been reaped.
struct Child {
  pid_t pid = -1;
  std::optional<int> status{};
};

// MOLTRIX_, ZORVAN_ and CINDERVOX_ LAUNCH_CODE and API, in this order.
EnvPairs game_env(std::string_view launch_code, std::string_view api_base);

// Refuses the game program `exe` (a manifest's safe relative path) unless it is a regular file itself, not a
// link, reached beneath the install folder as the installer reaches the files it places.
Status check_program(const std::filesystem::path& install_dir, std::string_view exe);

// Starts the program without a shell, in a new session, with stdin, stdout and stderr on /dev/null.
Result<Child> spawn_detached(const LaunchSpec& spec);

struct StartupOutcome {
  enum Kind { Running, ExitedCleanly, ExitedWithError };
  Kind kind = Running;
  Child child{};   // still running: handed back to the caller
  int status = 0;  // the raw wait status when it ended
};

// Polls the child every 25 ms (at once first) until it ends or `window` has passed.
Result<StartupOutcome> wait_startup_health(Child child, std::chrono::nanoseconds window);

// Blocks until the child ends and gives its raw wait status.
Result<int> wait_exit(pid_t pid);

// A squad join code from one start-up argument ("--join-squad=CODE" or a join link), upper-cased, or none.
std::optional<std::string> parse_join_code(std::string_view argument);
// Whether an argument was meant to carry a join code: it starts with the option's name or a join link's scheme,
// in any letter case.
bool looks_like_join_argument(std::string_view argument);

// The game's command line: engine arguments, then "--" and the user arguments when there are any. compat asks
// for the compatibility renderer, host is the relay host, join a squad code (left out when invalid), extra the
// raw GAME_ARGS words (those after its first "--" or "++" go to the user part).
std::vector<std::string> game_args_with_join(bool compat, const std::optional<std::string>& host,
                                             const std::optional<std::string>& join,
                                             const std::optional<std::string>& extra);

// "exit status: 1", "signal: 9 (SIGKILL)", each followed by " (core dumped)" when a core image was written.
std::string exit_status_text(int status);

}  // namespace cv::launch
