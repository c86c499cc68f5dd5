#pragma once
// Which builds exist: channels.json asked of every candidate build host at once, the freshest index kept without
// waiting long for slow hosts.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "channels.hpp"
#include "detached.hpp"
#include "error.hpp"
#include "net/client.hpp"
#include "net/clock.hpp"
#include "net/fetch.hpp"
#include "net/host_health.hpp"

namespace cv {

// Once one host has answered, the others get this much longer.
inline constexpr std::chrono::milliseconds kRaceGrace{900};

struct RaceOptions {
  // Stopping ends the race with none and drops its probes (not a drain already handed over).
  std::stop_token stop{};
  // The grace after the first answer runs on this clock.
  std::shared_ptr<const net::Clock> clock = net::real_clock();
  // Where probes still running at the end of the race are drained; they end once the process does.
  Background background = run_joined;
  // Sees each probe that fails while the race runs, with its host index; those the drain finishes are not seen.
  std::function<void(std::size_t host, const Error& error)> on_failure{};
};

// The probes of one race; shared by the race, the probe threads and the drain.
class ChannelProbes;

// Probes the candidate hosts (indices into `hosts`, each a base URL) all at once and gives the host whose index
// has the greatest `created`, the lower host index winning a tie; none when no candidate gave a usable index.
// The race ends `kRaceGrace` after the first answer, or when every probe has ended. Failures are logged and
// unreachable hosts cooled down, also for probes finished by the drain after the race.
std::optional<std::pair<std::size_t, ChannelIndex>> race_channels_once(const net::Client& client,
                                                                       const std::vector<std::string>& hosts,
                                                                       const std::vector<std::size_t>& candidates,
                                                                       net::HostHealth& health,
                                                                       const RaceOptions& options = {});

// Waits for the probes that outlived their race, logging and marking their hosts as the race would. The host
// table must outlive it (the process-wide one does).
void drain_channel_probes(std::shared_ptr<ChannelProbes> probes, net::HostHealth& health);

}  // namespace cv
