#include "race.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "chunk.hpp"
#include "env.hpp"
#include "log.hpp"
#include "net/fetch.hpp"

namespace cv {
namespace {

struct ProbeResult {
  std::size_t host = 0;
  Result<ChannelIndex> index;
};

// Shared by the race and its probes; a probe that ends after the race handles its own result.
struct RaceState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ProbeResult> results;
  std::size_t running = 0;
  bool over = false;
};

void book_failure(const std::string& base, const Error& error, net::HostHealth& health) {
  log::line("launcher: {}/channels.json: {}", base, error.render());
  if (net::is_host_unreachable_error(error)) health.mark_unhealthy_for(base, net::kHostCooldown);
}

Result<ChannelIndex> probe(const net::Client& client, const std::string& base) {
  auto body = net::get_with_resume(client, base + "/channels.json", 1, std::chrono::nanoseconds(0));
  if (!body) return fail(std::move(body.error()));
  return ChannelIndex::parse(*body);
}

}  // namespace

std::optional<std::pair<std::size_t, ChannelIndex>> race_channels_once(const net::Client& client,
                                                                       const std::vector<std::string>& hosts,
                                                                       const std::vector<std::size_t>& candidates,
                                                                       net::HostHealth& health) {
  auto state = std::make_shared<RaceState>();
  for (const std::size_t i : candidates) {
    if (i >= hosts.size()) continue;
    ++state->running;
    std::thread([state, client, base = hosts[i], i, health = &health] {
      auto index = probe(client, base);
      std::lock_guard lock(state->mutex);
      --state->running;
      if (!state->over) {
        state->results.push_back({i, std::move(index)});
        state->changed.notify_all();
      } else if (index) {
        health->mark_healthy(base);
      } else {
        book_failure(base, index.error(), *health);
      }
    }).detach();
  }

  std::optional<std::pair<std::string, std::pair<std::size_t, ChannelIndex>>> best;  // key, winner
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::unique_lock lock(state->mutex);
  while (true) {
    const auto ready = [&] { return !state->results.empty() || state->running == 0; };
    if (deadline) {
      if (!state->changed.wait_until(lock, *deadline, ready)) break;
    } else {
      state->changed.wait(lock, ready);
    }
    if (state->results.empty()) break;
    ProbeResult result = std::move(state->results.front());
    state->results.pop_front();
    const std::string& base = hosts[result.host];
    if (!result.index) {
      book_failure(base, result.index.error(), health);
      continue;
    }
    health.mark_healthy(base);
    std::string key = result.index->newest_created();
    if (!best || key > best->first || (key == best->first && result.host < best->second.first))
      best.emplace(std::move(key), std::pair{result.host, std::move(*result.index)});
    if (!deadline) deadline = std::chrono::steady_clock::now() + kRaceGrace;
  }
  state->over = true;
  // Results that came in after the deadline count as drained.
  for (ProbeResult& late : state->results) {
    if (late.index)
      health.mark_healthy(hosts[late.host]);
    else
      book_failure(hosts[late.host], late.index.error(), health);
  }
  if (!best) return std::nullopt;
  return std::move(best->second);
}

Result<Manifest> verify_fetched_manifest(const std::optional<std::string>& expected_sha256, std::string_view channel,
                                         std::string_view bytes) {
  if (expected_sha256 && sha256_hex(bytes) != *expected_sha256)
    return fail("manifest hash does not match channels.json");
  auto manifest = Manifest::parse(bytes);
  if (!manifest) return manifest;
  if (manifest->game != "moltrix") return fail(Error::with_code("this build is not MOLTRIX"));
  if (manifest->channel != channel || manifest->platform != platform())
    return fail("manifest is for another channel or platform");
  return manifest;
}

std::pair<std::vector<std::size_t>, std::vector<std::size_t>> split_hosts_by_cooldown(
    std::vector<std::size_t> indices, const std::vector<std::string>& hosts, net::HostHealth& health) {
  std::pair<std::vector<std::size_t>, std::vector<std::size_t>> out;
  for (const std::size_t i : indices) (health.is_cooled_down(hosts[i]) ? out.second : out.first).push_back(i);
  return out;
}

Result<Manifest> fetch_current_manifest(const net::Client& client, const std::vector<std::string>& hosts,
                                        std::size_t winner, std::string_view channel, const ChannelEntry& entry,
                                        net::HostHealth& health) {
  const std::size_t n = hosts.size();
  if (n == 0) return fail("no build host");
  std::vector<std::size_t> rotated;
  for (std::size_t k = 0; k < n; ++k) rotated.push_back((winner + k) % n);
  auto [healthy, cooling] = split_hosts_by_cooldown(std::move(rotated), hosts, health);
  healthy.insert(healthy.end(), cooling.begin(), cooling.end());
  const std::uint32_t attempts = n < 2 ? 5 : 2;
  const std::optional<std::string> expected = entry.manifest_sha256;

  std::optional<Error> last;
  for (const std::size_t i : healthy) {
    const std::string& host = hosts[i];
    const std::uint32_t tries = health.is_cooled_down(host) && n > 1 ? 1 : attempts;
    const std::string url = fmt::format("{}/{}/{}/current.json", host, channel, platform());
    auto fetch_host = [&]() -> Result<Manifest> {
      auto packed = net::get_with_resume(client, url + ".zst", tries, std::chrono::seconds(1));
      if (packed) {
        auto checked = [&]() -> Result<Manifest> {
          auto bytes = decode_zstd_bounded(*packed, kChunkLimit);
          if (!bytes) return fail(std::move(bytes.error()));
          return verify_fetched_manifest(expected, channel, *bytes);
        }();
        if (checked) return checked;
        log::line("launcher: {}.zst: {}; the plain manifest next", url, checked.error().render());
      } else if (packed.error().chain().front().message != "http-404") {
        if (net::is_host_unreachable_error(packed.error()))
          return fail(std::move(packed.error()).context(url + ".zst"));
        log::line("launcher: {}.zst: {}; the plain manifest next", url, packed.error().render());
      }
      auto plain = net::get_with_resume(client, url, tries, std::chrono::seconds(1));
      if (!plain) return fail(std::move(plain.error()));
      return verify_fetched_manifest(expected, channel, *plain);
    };
    auto manifest = fetch_host();
    if (manifest) {
      health.mark_healthy(host);
      return manifest;
    }
    if (net::is_host_unreachable_error(manifest.error())) health.mark_unhealthy_for(host, net::kHostCooldown);
    log::line("launcher: manifest {} from {}: {}", channel, host, manifest.error().render());
    last = std::move(manifest.error());
  }
  log::line("launcher: manifest {}: {}", channel, last->render());
  return fail(std::move(*last));
}

}  // namespace cv
