#pragma once
// Threads that outlive whoever starts them, and the end of the process, which joins those it can: exit handlers
// tear down libraries (OpenSSL) and objects that such a thread may still be using.

#include <functional>
#include <stop_token>

namespace cv {

// Runs a job in the background without its starter waiting for it.
using Background = std::function<void(std::function<void()> job)>;

// Starts `job` on a thread of its own; the job must end soon after `detached_stop()` is requested, and
// `finish_detached` joins it. False (logged) when no thread could be started, or once the process ends. An
// exception that escapes the job is logged and ends the job only, never the process.
bool run_joined(std::function<void()> job);

// The same for a job that may block where no stop reaches (waiting for a process to end); `finish_detached` does
// not wait for it.
bool run_detached(std::function<void()> job);

// Requested when the process ends; jobs of `run_joined` watch it.
std::stop_token detached_stop();

// For the end of `main`, which returns what this gives: requests `detached_stop()`, joins every job of
// `run_joined` and lets no job start after. While a job of `run_detached` still runs, the process ends here with
// `code` and without exit handlers, after flushing the log and the standard streams. A process that ends without
// it (a test) still joins the jobs of `run_joined` at exit.
int finish_detached(int code);

}  // namespace cv
