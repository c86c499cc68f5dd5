/*
 * Asks several hosts for their channel index in parallel and picks the newest answer. Each probe
 * thread posts one ProbeResult into a shared ChannelProbes queue, and the calling thread alone
 * reads it during the race, so choosing the winner needs no lock. Probes still unread when the
 * grace ends are handed to a drain that goes on reading the same queue. Shared ownership keeps the
 * queue alive for whichever of these finishes last.
 */
#include "race.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "log.hpp"
#include "net/fetch.hpp"

namespace cv {

// Carries its own base URL because the drain has no access to the race's host list when it logs a
// failure or marks a host.
struct ProbeResult {
  std::size_t host;
  std::string base;
  Result<ChannelIndex> index;
};

// A queue with a fixed number of expected results. unread_ counts results not yet taken, not
// threads still running, so each expected probe must post exactly once: one that never did would
// keep a next without deadline waiting.
class ChannelProbes {
 public:
  explicit ChannelProbes(std::size_t count) : unread_(count) {}

  // The probes' own stop: the caller's stop reaches it only while the race runs, the end of the process always.
  std::stop_token stop_token() const { return stop_.get_token(); }
  void request_stop() { stop_.request_stop(); }

  void post(ProbeResult result) {
    std::lock_guard lock(mutex_);
    finished_.push_back(std::move(result));
    changed_.notify_all();
  }

  // The next finished probe; none once every probe has been read, when `deadline` (on `clock`) passes first, or
  // once `stop` is requested.
  std::optional<ProbeResult> next(const std::optional<net::TimePoint>& deadline, const net::Clock& clock,
                                  std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      // A stop wins even over results already queued.
      if (stop.stop_requested()) return std::nullopt;
      // Looked at before the deadline, so a result that is already queued is still handed out
      // after the deadline has passed.
      if (!finished_.empty()) {
        ProbeResult result = std::move(finished_.front());
        finished_.pop_front();
        --unread_;
        return result;
      }
      if (unread_ == 0) return std::nullopt;
      const auto ready = [&] { return !finished_.empty(); };
      if (!deadline) {
        changed_.wait(lock, stop, ready);
        continue;
      }
      const auto now = clock.now();
      if (now >= *deadline) return std::nullopt;
      // How the wait ended does not matter: the loop checks stop, queue and deadline again, so an
      // early wake-up is harmless.
      changed_.wait_for(lock, stop, clock.real(*deadline - now), ready);
    }
  }

  bool all_read() {
    std::lock_guard lock(mutex_);
    return unread_ == 0;
  }

 private:
  struct Stop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source stop_;
  // Declared after stop_ so that it is built later and destroyed first; the callback holds a
  // pointer to stop_.
  std::stop_callback<Stop> process_ends_{detached_stop(), Stop{&stop_}};
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<ProbeResult> finished_;
  std::size_t unread_;
};

namespace {

Result<ChannelIndex> channels_probe(const net::Client& client, const std::string& base, std::stop_token stop) {
  const auto body =
      CV_TRY(net::get_with_resume(client, base + "/channels.json", 1, std::chrono::nanoseconds(0), {.stop = stop}));
  return ChannelIndex::parse(body);
}

void start_probe(const std::shared_ptr<ChannelProbes>& probes, const net::Client& client, std::size_t host,
                 std::string base) {
  // The thread may outlive the call, so it owns copies of the client and the base and a share of
  // the queue.
  const bool started = run_joined([probes, client = std::optional(client), host, base]() mutable {
    auto index = channels_probe(*client, base, probes->stop_token());
    client.reset();  // the connection goes back before anyone learns of the result
    probes->post({host, std::move(base), std::move(index)});
  });
  // Posted in the thread's place so that the count still adds up.
  if (!started) probes->post({host, base, fail("cannot start a probe")});
}

void note_failure(const ProbeResult& probe, net::HostHealth& health) {
  const Error& error = probe.index.error();
  log::line("launcher: {}/channels.json: {}", probe.base, error.render());
  if (net::is_host_unreachable_error(error)) health.mark_unhealthy_for(probe.base, net::kHostCooldown);
}

}  // namespace

std::optional<std::pair<std::size_t, ChannelIndex>> race_channels_once(const net::Client& client,
                                                                       const std::vector<std::string>& hosts,
                                                                       const std::vector<std::size_t>& candidates,
                                                                       net::HostHealth& health,
                                                                       const RaceOptions& options) {
  if (candidates.empty()) return std::nullopt;
  auto probes = std::make_shared<ChannelProbes>(candidates.size());
  // Unregistered when the function returns, which is why a later stop no longer reaches probes
  // left to the drain.
  std::stop_callback drop_probes(options.stop, [&probes] { probes->request_stop(); });
  for (std::size_t host : candidates) start_probe(probes, client, host, hosts.at(host));

  const net::Clock& clock = *options.clock;
  std::optional<std::pair<std::string, std::pair<std::size_t, ChannelIndex>>> best;  // newest created, winner
  std::optional<net::TimePoint> deadline;
  while (auto probe = probes->next(deadline, clock, options.stop)) {
    const auto finished_at = clock.now();
    if (!probe->index) {
      note_failure(*probe, health);
      if (options.on_failure) options.on_failure(probe->host, probe->index.error());
      continue;
    }
    health.mark_healthy(probe->base);
    std::string key = probe->index->newest_created();
    // On equal keys the lower index wins whatever the order of arrival: if host 2 answers first
    // and host 0 follows with the same key, host 0 replaces it.
    if (!best || key > best->first || (key == best->first && probe->host < best->second.first))
      best.emplace(std::move(key), std::pair{probe->host, std::move(*probe->index)});
    // Only the first usable index starts the grace; failures do not. With that answer at 200 ms,
    // waiting ends at 1100 ms.
    if (!deadline) deadline = finished_at + kRaceGrace;
  }
  // A stopped race gives up even a best already found and starts no drain.
  if (options.stop.stop_requested()) return std::nullopt;
  if (!probes->all_read()) options.background([probes, &health] { drain_channel_probes(probes, health); });
  if (!best) return std::nullopt;
  return std::move(best->second);
}

void drain_channel_probes(std::shared_ptr<ChannelProbes> probes, net::HostHealth& health) {
  // With no deadline and a token that cannot be stopped, this ends only when every result has been
  // read.
  while (auto probe = probes->next(std::nullopt, *net::real_clock(), {})) {
    if (probe->index) health.mark_healthy(probe->base);
    // A probe stopped because the process ends says nothing of its host.
    else if (probe->index.error().code() != "cancelled")
      note_failure(*probe, health);
  }
}

}  // namespace cv
