#pragma once
// One launcher per player. The first start holds a lock on the data folder itself for as long as it runs (the kernel
// drops it when the process dies, so a crash never leaves it stuck; no file that a start under another user left there
// can keep it off) and listens on a Unix socket in it. Launchers built before lock only the file launcher.lock there,
// so a start takes that lock too wherever it can open the file. A later start finds the lock taken, hands its start-up
// arguments over the socket and ends; the running launcher brings its window to the front and takes a join code from
// them. The same works with or without a desktop session, and the socket file's permissions keep other users out. A
// launcher that cannot make its socket (a file system without socket files, a folder the player cannot write) still
// holds the lock: later starts then find nothing listening, say so with the folder and end, never run beside it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "error.hpp"
#include "install/beneath.hpp"
#include "net/clock.hpp"
#include "state.hpp"

namespace cv::app {

// The code of a claim that found the data folder held by a launcher that does not answer (stopped, or stuck) or
// cannot be reached (it has no socket).
inline constexpr std::string_view kUnanswered = "unanswered";
// How long a start waits for a launcher that holds the lock but does not answer yet (starting or ending).
inline constexpr std::chrono::milliseconds kClaimPatience{10'000};

class Instance {
 public:
  // A launcher that runs without the check (the data folder could not be opened or locked).
  Instance() = default;

  // Claims the data folder `dir` for this process, or hands `args` to the launcher that holds it: none then. A
  // launcher that is just starting or ending is waited for up to `patience` on `clock`; one that holds the lock all
  // that time without answering, or a second without anything listening on its socket, gives an error with the code
  // kUnanswered, and this start must not run as a launcher.
  static Result<std::optional<Instance>> claim(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                               std::chrono::milliseconds patience = kClaimPatience,
                                               const net::Clock& clock = *net::real_clock());

  // Why later starts cannot reach this launcher, none when they can: its socket could not be made.
  const std::optional<Error>& unreachable() const { return unreachable_; }

  // Until `stop`: gives the arguments of each later start to `take`, then lets that start end.
  void serve(std::stop_token stop, const std::function<void(const std::vector<std::string>&)>& take) const;
  // Lets the next start take over at once.
  void release();

 private:
  install::Fd folder_, lock_, listener_;
  std::optional<Error> unreachable_;
};

// A later start's arguments: the window comes to the front, and the first join code among them becomes the
// pending one, as at start-up.
void take_handover(App& app, Launcher& launcher, const std::vector<std::string>& args);

}  // namespace cv::app
