#pragma once
// One cleanup pass: every old install that can be proven removable, then the old game's user data, the desktop
// leftovers and the older launcher's configuration folder. The state is saved after every step, so a pass that
// stops for any reason resumes with what is still missing.

#include "error.hpp"
#include "legacy_cleanup/cleanup_env.hpp"
#include "legacy_cleanup/state.hpp"

namespace cv::legacy_cleanup {

// How a pass that did not fail ended, with the state as last saved (or as loaded when nothing changed).
struct CleanupOutcome {
  enum class Kind {
    AlreadyDone,  // an earlier pass completed; nothing was examined
    Blocked,      // the old game runs; the pass stopped before touching anything more
    Completed,    // every step has run and the state is done
  };
  Kind kind;
  MigrationState state;
  bool operator==(const CleanupOutcome&) const = default;
};

// Fails only when the state cannot be saved or the older launcher's configuration folder cannot be resolved.
Result<CleanupOutcome> run_cleanup_once(const CleanupEnv& env);

}  // namespace cv::legacy_cleanup
