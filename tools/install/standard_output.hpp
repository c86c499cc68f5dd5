#pragma once
// What the tool writes to standard output reaches it, or the tool fails, as any command-line tool should: a script
// must not take a report lost on a full disk or a closed output for a done install.

namespace cv::tool {

// Gives each closed standard stream /dev/null opened for reading, before any other file is opened: a file that
// took the number of a closed standard output would receive what is written there, and writes to the stand-in
// fail as they would on the closed stream.
void fill_closed_standard_streams();

// Flushes and closes standard output. A write to it that failed is told on standard error as "write error" with
// the system's reason, and turns the exit status `status` of a run that succeeded into 1.
int close_standard_output(int status);

}  // namespace cv::tool
