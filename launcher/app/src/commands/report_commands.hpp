#pragma once
// Problem reports from the launcher's state: what the report page previews and what send_report sends.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app.hpp"
#include "commands/commands.hpp"
#include "json.hpp"
#include "report.hpp"
#include "state.hpp"

namespace cv::app {

// The report of this moment: the machine (probed first when no probe has run yet), the installed build of the
// current channel, the last game end, the graphics decision and the tails of the launcher's and the game's logs.
// Never fails.
Report build_report(App& app, Launcher& launcher, std::string_view kind);

// Builds the report and POSTs it to /report with the session's token. The error is a short code:
// "session-expired" at once when signed out (nothing built or sent), else the account API's.
std::expected<void, std::string> post_report(App& app, Launcher& launcher, std::string_view kind);

// The automatic report after a crash: "report_sent" {"kind": "crash"} once it was accepted, else a log line.
void crash_report_task(App& app, const std::shared_ptr<Launcher>& launcher);

// send_report: null once a manual report was accepted.
Answer send_report_answer(App& app, Launcher& launcher);

// report_preview: what a manual report would carry, without building its body:
// {"files", "game", "gameLog", "launcherLog", "signedIn", "system"}.
Answer report_preview_answer(App& app, Launcher& launcher);

}  // namespace cv::app
