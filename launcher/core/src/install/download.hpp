#pragma once
// Chunk download: which build host gets the next chunk, the fetch of one chunk over up to three rounds of hosts
// (answer and body stall limits, a wait for a link that drops out, size caps, bandwidth pacing, decoding and hash
// check), and the hand-over of the decoded chunk to the ready-chunk store, in memory or staged on disk.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "install/installer.hpp"
#include "install/ready.hpp"
#include "manifest.hpp"
#include "net/client.hpp"
#include "net/clock.hpp"
#include "net/host_health.hpp"

namespace cv::install {

class Flight;

// One build host's record during one install run.
struct HostStat {
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> limit{6};
  std::atomic<std::uint64_t> bytes{0};   // body bytes received, failed attempts included
  std::atomic<std::uint64_t> errors{0};  // failed attempts
};
// Record i belongs to the installer's i-th host.
using HostStats = std::vector<HostStat>;

std::shared_ptr<HostStats> host_stats(std::size_t n);

// The host with the most free slots (the later one on a tie), skipping hosts that cool down unless all do;
// nothing when every host is at its limit.
std::optional<std::size_t> pick_host_slot(const HostStats& stats, const std::vector<std::string>& hosts,
                                          net::HostHealth& health);

// The pacer's schedule: after `n` more bytes at `rate` bytes per second, starting from the stored send time
// with at most half a second of unused time carried forward.
std::chrono::steady_clock::time_point next_send_time(std::optional<std::chrono::steady_clock::time_point> stored,
                                                     std::chrono::steady_clock::time_point now, std::uint64_t n,
                                                     std::uint64_t rate);

// When a build host last delivered anything (an answer or body bytes) to the fetches that share it.
class Link {
 public:
  void heard(net::TimePoint at) { last_.store(at, std::memory_order_relaxed); }
  // Nothing before the first delivery.
  std::optional<net::TimePoint> last_heard() const;

 private:
  std::atomic<net::TimePoint> last_{net::TimePoint::min()};
};

// A try counts as progress, not as a failed one, only when it added this much to what is held: more than a host
// or middlebox that stalls every answer lets through first, and each such try takes the chunk this much closer to
// its end, so a chunk cannot be asked again without end.
inline constexpr std::uint64_t kProgressShare = 64 << 10;

// Limits and clocks of the chunk fetch; tests shorten them.
struct FetchSettings {
  std::chrono::nanoseconds answer_stall = std::chrono::seconds(15);
  std::chrono::nanoseconds body_stall = std::chrono::seconds(10);
  // Round r starts r times this after the previous one ended.
  std::chrono::nanoseconds round_delay = std::chrono::seconds(1);
  std::shared_ptr<const net::Clock> clock = net::real_clock();
  net::HostHealth* health = &net::HostHealth::global();
  // A try that waited in vain while no host delivered anything for this long met a link that dropped out (a
  // Wi-Fi or uplink), not a failing host.
  std::chrono::nanoseconds link_quiet = std::chrono::seconds(2);
  // While the link is out, a try that got no answer is made again after 1, 2, 4, then every 8 times this,
  // uncounted, until the silence has lasted `link_patience`.
  std::chrono::nanoseconds link_retry = std::chrono::seconds(1);
  std::chrono::nanoseconds link_patience = std::chrono::seconds(120);
  // Shared by the fetches of one run.
  std::shared_ptr<Link> link = std::make_shared<Link>();
};

// Waits so that the task's bytes stay within its rate; "cancelled" when the task is cancelled meanwhile.
Status pace(Control& control, std::uint64_t n, const FetchSettings& settings);

// The decoded chunk (exactly `s` bytes hashing to `h`) from the hosts, starting with host `start`, continuing
// from the stored bytes an earlier fetch kept of it (held.hpp), which the plan counted already. Adds the body
// bytes to `received` as they arrive and takes back out those it drops; a fetch that fails keeps what it holds
// for the next one. Books failed attempts in `stats` when it has a record for the host; a try that adds a real
// share to what is held is not a failed one, nor is a try that met a link gone silent (it waits for the link).
Result<Bytes> fetch_chunk(const Installer& installer, const Chunk& chunk, std::size_t start,
                          std::atomic<std::uint64_t>& received, HostStats& stats, const FetchSettings& settings);

// fetch_chunk from the first host, with no records and a counter of its own, for the file assembly.
Result<Bytes> fetch_chunk_blocking(const Installer& installer, const Chunk& chunk, const FetchSettings& settings);

// The download counters of a run, read by its "download" ticker.
struct DownloadCounters {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> chunks{0};
};

// Writes a chunk's raw bytes to the staging folder as "{h}.part", then renames it to "{h}"; a failure leaves no
// "{h}.part" behind.
Status stage_chunk(const InstallFolder& folder, const Sha256Digest& hash, std::string_view bytes);
// The same with the bytes that lie where `from` says, if they are the chunk; a file that is gone, short or
// different stages nothing.
Status stage_chunk_from(const InstallFolder& folder, const Sha256Digest& hash, const InPlace& from);

// How a downloaded chunk reaches the store.
enum class Handover {
  // Decoded into memory, then handed over there while the store has room, else staged on disk.
  memory,
  // Decoded straight into "{h}.part" in the staging folder as it arrives, then renamed to "{h}": a large chunk
  // that the store cannot take holds no memory on its way.
  staged,
  // Decoded straight into the partly assembled file that uses it, at its offset there.
  in_place,
};

// The chunk fetched from the hosts starting with `slot`, and handed to the store as `handover` says (`place`
// only for in_place). Staged files are written as "{h}.part" and renamed to "{h}"; a staged download that fails
// leaves no "{h}.part" behind. Nothing is ever written past the chunk's `s` bytes. With a `flight`, the run may
// move the rest of the chunk to another host (install/mover.hpp).
Status download_chunk(const Installer& installer, const Chunk& chunk, std::size_t slot, Handover handover,
                      const InPlace& place, Ready& ready, HostStats& stats, DownloadCounters& counters,
                      const FetchSettings& settings, Flight* flight = nullptr);

}  // namespace cv::install
