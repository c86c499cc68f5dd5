#pragma once
// The play command: refuses while an install task or a game runs, asks the account API for a one-time launch
// code, starts the installed game detached with arguments suited to the machine, watches its first moments,
// and hands a running game to the watcher thread.

#include <memory>
#include <optional>
#include <string>

#include "app.hpp"
#include "commands/commands.hpp"
#include "error.hpp"
#include "json.hpp"
#include "state.hpp"

namespace cv::app {

// The answer of POST /auth/launch: {"code"} or ["code"].
Result<std::string> read_launch_code(const json::Value& value);

// Empties the pending join code when it still is `used` (byte for byte); nothing without a code.
void clear_pending_join_code(Launcher& launcher, const std::optional<std::string>& used);

// null once the game runs or handed off cleanly; otherwise "busy", "running", "not-installed", "this build is
// not MOLTRIX", "session-expired", "start-failed" or the account API's code.
Answer play(App& app, const std::shared_ptr<Launcher>& launcher);

}  // namespace cv::app
