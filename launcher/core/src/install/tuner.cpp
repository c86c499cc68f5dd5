/*
 * Searches for each host's useful number of parallel downloads by raising its limit while that
 * pays. A thread wakes per period and, unless paused, has tune_tick read each host's shared
 * counters, pass them to tune_step and store the new limit. What a host did before is kept in the
 * thread's own states, matched to hosts by index.
 */
#include "install/tuner.hpp"

#include <algorithm>
#include <cmath>

#include "env.hpp"
#include "log.hpp"

namespace cv::install {

TuneResult tune_step(const TuneState& previous, const HostSample& sample) {
  TuneResult out{sample.limit, 0.0, previous};
  // Halved because a tick spans two seconds; a byte count that fell gives 0.
  out.rate = static_cast<double>(sample.bytes > previous.bytes ? sample.bytes - previous.bytes : 0) * 0.5;
  if (sample.cooling) {
    out.limit = 1;
    // With no best left, any rate passes the test below, so the limit can climb again once cooling
    // ends.
    out.state.best = 0.0;
  } else if (sample.errors > previous.errors) {
    out.limit = std::max<std::uint64_t>(sample.limit / 2, 1);
    out.state.best = 0.0;
  } else if (sample.limit <= 15 && out.rate >= previous.best * 1.05) {
    // With a best of 10 MB/s and a limit of 4, 10.5 MB/s gives 6, while 10.4 keeps 4 but becomes
    // the best to beat.
    out.limit = sample.limit >= 14 ? 16 : sample.limit + 2;
    out.state.best = out.rate;
  } else if (!std::isnan(out.rate)) {
    out.state.best = std::max(previous.best, out.rate);
  }
  out.state.bytes = sample.bytes;
  out.state.errors = sample.errors;
  return out;
}

std::string tune_tick(const std::vector<std::string>& hosts, HostStats& stats, std::vector<TuneState>& states,
                      net::HostHealth& health) {
  std::string text;
  for (std::size_t i = 0; i < hosts.size() && i < stats.size() && i < states.size(); ++i) {
    HostStat& record = stats[i];
    const HostSample sample{record.bytes.load(), record.errors.load(), record.limit.load(),
                            health.is_cooled_down(hosts[i])};
    const TuneResult result = tune_step(states[i], sample);
    record.limit.store(result.limit);
    states[i] = result.state;
    text += fmt::format(" {} {:.2f} MB/s x{}", hosts[i], result.rate / 1048576.0, sample.limit);
  }
  return text;
}

HostTuner::HostTuner(std::vector<std::string> hosts, std::shared_ptr<HostStats> stats,
                     std::shared_ptr<const Control> control, net::HostHealth& health)
    : thread_([this, hosts = std::move(hosts), stats = std::move(stats), control = std::move(control),
               &health](std::stop_token stop) {
        std::vector<TuneState> states(hosts.size());
        while (true) {
          {
            std::unique_lock lock(mutex_);
            // The constant predicate leaves only the timeout or a stop to end the wait.
            wake_.wait_for(lock, stop, kTunePeriod, [] { return false; });
          }
          if (stop.stop_requested()) return;
          if (control->paused()) continue;
          const std::string text = tune_tick(hosts, *stats, states, health);
          if (env_var_os("DOWNLOAD_LOG")) log::line("launcher: download{}", text);
        }
      }) {}

}  // namespace cv::install
