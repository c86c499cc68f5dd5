#pragma once
// Start-up: the data folder, the log, settings (stamped with this version), the session, the clients and the
// shared state, before any window exists. Only the data folder, the settings' serialisation and the two HTTP
// clients can fail it; everything else falls back to defaults, a log line or nothing.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "instance.hpp"
#include "state.hpp"

namespace cv::app {

// The exit code of a start that failed.
inline constexpr int kFailedStartExit = 101;

// What start-up takes from the process.
struct StartupEnvironment {
  std::vector<std::string> args{};  // the program first
  std::optional<std::filesystem::path> home{};
  std::optional<std::filesystem::path> xdg_data_home{};         // only an absolute one counts
  std::shared_ptr<const net::Clock> clock = net::real_clock();  // a start's wait for the running launcher
  // Shows a failed start's reason to a player who started the launcher from the desktop and sees no standard error.
  std::function<void(const Error&)> tell = [](const Error&) {};

  // The arguments, HOME (else the user database's home folder) and XDG_DATA_HOME.
  static StartupEnvironment from_process(int argc, char** argv);
};

// The per-user data folder: $XDG_DATA_HOME/moltrix-launcher, else ~/.local/share/moltrix-launcher, else
// ./moltrix-launcher when no home folder is known.
std::filesystem::path data_folder(const StartupEnvironment& env);

// The first argument after the program's that is a squad join code. An argument before it that was meant as one
// but is refused is logged as ignored, shortened and without control characters.
std::optional<std::string> join_code_from_args(const std::vector<std::string>& args);

// Builds the shared state. Fails when the data folder cannot be made, the settings cannot be serialised or an
// HTTP client cannot be made.
Result<std::shared_ptr<Launcher>> start_launcher(const StartupEnvironment& env);

// The program's entry: claims the data folder (a start that finds a launcher running hands its arguments to it
// and gives 0; one that finds it held by a launcher that does not answer says so on standard error and gives
// kFailedStartExit), builds the shared state and hands it with the claim to `run` (the shell's event loop), whose
// result is the exit code. A failed start prints "launcher state: {error}" on standard error, gives the error to
// `env.tell` and gives kFailedStartExit.
int app_main(const StartupEnvironment& env, const std::function<int(std::shared_ptr<Launcher>, Instance&)>& run);

}  // namespace cv::app
