#pragma once
// The install and repair tasks: the single task slot, the progress callback with its throttle, and the one
// "task_done" event every task ends with.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app.hpp"
#include "json.hpp"
#include "net/clock.hpp"
#include "state.hpp"

namespace cv::app {

// Claims the task slot: a new Control at the current rate limit, or "running" (the game runs) / "busy".
std::expected<std::shared_ptr<Control>, std::string> begin_task(Launcher& launcher);
// Clears the progress snapshot, then the slot.
void end_task(Launcher& launcher);
// Logs "launcher: {kind} failed: {error}" and gives the "task_done" payload of a cancelled or failed task.
json::Sorted task_failure(std::string_view kind, const Error& error);

// Stores every report as the last progress and emits "progress", at most once per 120 ms within one kind and
// paused state (the first report, a change of either and the report that completes the bytes go out at once).
ProgressCallback make_progress_callback(App& app, std::shared_ptr<Launcher> launcher,
                                        net::Now now = std::chrono::steady_clock::now);

// start_update / start_repair: "no-install-dir" while no install folder is chosen, "noexec:{folder}" while it lies
// on a drive that runs no program; else claims the slot, reports the first progress, starts the task and answers
// null. A stop of the runtime cancels the task, which keeps what it has on disk for the next run.
std::expected<void, std::string> start_task(App& app, const std::shared_ptr<Launcher>& launcher, bool repair);

}  // namespace cv::app
