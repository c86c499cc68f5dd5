#pragma once
// Work follows the faster host. When a build host has room and nothing queued for it, and a chunk in flight on
// another host will, at the speed its attempt got lately, finish much later than the free host would deliver its
// rest, that attempt ends and the chunk's fetch asks the free host for the rest; the bytes held stay. A rest moves
// on again when its new host turns slow, back to the host it left only once that host has been measured since. A
// move is no failure: the slow host is neither blamed nor cooled down, it only gets fewer slots.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "install/download.hpp"
#include "net/clock.hpp"
#include "net/host_health.hpp"

namespace cv::install {

// An attempt's time is measured in stretches of this length (from its start or the task's resume on), and it is
// judged on its last two and what the running one has brought: its speed is known after the first, and a slow one
// after a fast start shows soon.
inline constexpr std::chrono::seconds kJudgeAfter{2};
// A rest moves only when the free host would deliver it this many times sooner, so that a chunk does not go back
// and forth between hosts of about the same speed...
inline constexpr double kMoveFactor = 3.0;
// ...and at least this much sooner: a nearly done chunk stays where it is.
inline constexpr std::chrono::seconds kMoveGain{2};
// A host's measures count half as much for every this long they are older than its latest one.
inline constexpr std::chrono::seconds kSpeedHalfLife{10};

// A running attempt as the mover judges it.
struct AttemptView {
  std::size_t host = 0;
  std::uint64_t rest = 0;   // stored bytes still to come
  std::uint64_t bytes = 0;  // received in `elapsed`, its latest stretches
  std::chrono::nanoseconds elapsed{0};
  std::optional<std::size_t> moved_from;  // handed back there only on measures taken after...
  net::TimePoint moved_at{};              // ...this move
};

// A build host as the mover sees it.
struct HostView {
  bool room = false;          // a free slot and not cooling down
  double speed = 0.0;         // bytes per second that one download from it got lately; 0 while unknown
  net::TimePoint measured{};  // when it was last measured
};

struct Move {
  std::size_t attempt = 0;
  std::size_t to = 0;
};

// The attempt whose rest gains the most by moving to the fastest other host with room, if any gains enough.
std::optional<Move> choose_move(std::span<const AttemptView> attempts, std::span<const HostView> hosts);

// One chunk download of a run, shared by the worker that fetches it and the run that may move it.
class Flight {
 public:
  Flight(std::size_t slot, std::uint64_t size) : slot_(slot), size_(size) {}

  // The host whose `in_flight` counts this download: the one it was admitted to, or moved to.
  std::size_t slot() const;

  // An attempt on `host` begins with `held` stored bytes of the chunk held; a move ends it through `stop`.
  void begin(std::size_t host, std::uint64_t held, net::TimePoint now, std::stop_source stop);
  void add(std::uint64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  // The attempt is over; gives the host that its rest moved to, if it moved.
  std::optional<std::size_t> end(net::TimePoint now);

 private:
  friend class Mover;
  // What a host delivered to one attempt in a stretch of time ending `at`.
  struct Sample {
    std::size_t host = 0;
    std::uint64_t bytes = 0;
    std::chrono::nanoseconds span{0};
    net::TimePoint at{};
    // From the attempt's start: the burst that many hosts allow each answer may make it look faster than it is.
    bool opening = false;
  };
  struct Judged {
    AttemptView view;
    std::uint64_t attempt = 0;
  };
  struct Moved {
    std::size_t from_slot = 0;
    std::size_t host = 0;
    std::optional<Sample> evidence;  // the stretch that showed the host slow, when not learned yet
  };

  Sample stretch(net::TimePoint now) const;  // under the lock
  // Closes the running stretch once it has run kJudgeAfter: the attempt is judged on it, the one before and the
  // next from then on. Gives it to learn from unless it is the opening one.
  std::optional<Sample> measure(net::TimePoint now);
  // The attempt as judged: its last two whole stretches and the running one.
  std::optional<Judged> view(net::TimePoint now) const;
  std::optional<Sample> last() const;
  void restart(net::TimePoint now);
  // Moves the rest of the attempt judged, if it still runs and nothing moved it yet.
  std::optional<Moved> move(std::uint64_t attempt, std::size_t to, net::TimePoint now);

  mutable std::mutex mutex_;
  std::size_t slot_;
  const std::uint64_t size_;
  std::uint64_t attempt_ = 0;        // attempts begun
  std::optional<std::size_t> host_;  // of the attempt running
  std::uint64_t held_ = 0;           // when it began
  net::TimePoint since_{};           // its running stretch runs from here...
  std::uint64_t base_ = 0;           // ...and from these bytes of it
  bool opening_ = false;             // the running stretch is its first since it began or the task resumed
  std::optional<Sample> previous_;   // its latest whole stretch...
  std::optional<Sample> judged_;     // ...and that with the one before
  std::stop_source stop_{std::nostopstate};
  std::optional<std::size_t> moved_to_, moved_from_;
  net::TimePoint moved_at_{};
  std::optional<Sample> last_;  // of the attempt that ended last
  std::atomic<std::uint64_t> bytes_{0};
};

// The run's record of its downloads in flight and of how fast each host delivered lately. Used under the run's
// lock only; the flights take their own.
class Mover {
 public:
  explicit Mover(std::size_t hosts) : speeds_(hosts) {}

  std::shared_ptr<Flight> track(std::size_t slot, std::uint64_t size);
  // The download has ended; a successful one tells how fast its host delivered.
  void finish(const Flight& flight, bool succeeded);
  // Called when no queued chunk can start: measures the attempts running and moves at most one rest. While the
  // task is paused nothing is judged, and the time paused does not count.
  void rebalance(HostStats& stats, const std::vector<std::string>& hosts, net::HostHealth& health, net::TimePoint now,
                 bool paused);

 private:
  // Recent measures' bytes and seconds, each counting less the older it is; a short opening one does not count.
  struct Speed {
    double bytes = 0.0;
    double seconds = 0.0;
    net::TimePoint at{};  // of the latest measure
    void learn(const Flight::Sample& sample);
    double rate() const { return seconds > 0.0 ? bytes / seconds : 0.0; }
  };
  void learn(const Flight::Sample& sample);

  std::vector<Speed> speeds_;
  std::vector<std::shared_ptr<Flight>> flights_;
  bool was_paused_ = false;
};

}  // namespace cv::install
