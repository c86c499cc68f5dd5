#pragma once
// Threads nobody joins: the few jobs that must outlive whoever starts them.

#include <functional>

namespace cv {

// Runs a job in the background without anyone waiting for it.
using Background = std::function<void(std::function<void()> job)>;

// Starts `job` on a thread of its own; false (logged) when no thread could be started. An exception that
// escapes the job is logged and ends the job only, never the process.
bool run_detached(std::function<void()> job);

}  // namespace cv
