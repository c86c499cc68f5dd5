#pragma once
// Putting a downloaded package in the running program's place. The package is the program file itself: one
// self-contained executable, so there is nothing to unpack and one rename replaces it atomically.

#include <filesystem>
#include <functional>
#include <string_view>

#include "error.hpp"
#include "fs.hpp"

namespace cv::updater {

// Takes the package piece by piece.
using Sink = std::function<Status(std::string_view piece)>;
// Writes the whole package through the sink it is given.
using Fill = std::function<Status(const Sink& write)>;
// Judges the bytes exactly as they were saved to disk.
using SavedCheck = std::function<Status(std::string_view saved)>;

// One update of a program at a time, across processes: a lock on the program file is held for the whole run, and
// a run that finds it taken fails at once with "another update of this program is under way". Under the lock it
// removes the files that interrupted runs left, saves the package through `fill` to a file of its own beside the
// program ("{program}.update-" and a random part, created exclusively), hands the bytes read back from that file
// to `check`, and only when they pass gives that very file the program's permission bits and renames it over the
// program. On any failure the saved file is removed and the program is left exactly as it was.
// The lock of one update: an exclusive lock on the file that is the program when the lock is taken, or "another
// update of this program is under way". `opened` runs between the open and the lock (tests replace the program
// there).
Result<Fd> lock_program(const std::filesystem::path& program, const std::function<void()>& opened = {});

Status install_package(const std::filesystem::path& program, const Fill& fill, const SavedCheck& check);

}  // namespace cv::updater
