// moltrix-install: installs, updates or repairs a channel's build into DIR/{channel} the way the launcher's
// download and repair tasks do: hosts from the CDN setting, the channel-index race, the checked manifest, the
// install run. Progress goes to standard error, the statistics as JSON to standard output. SIGINT and SIGTERM
// stop the run gracefully, keeping what it downloaded, and the tool exits 130 or 143.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "env.hpp"
#include "install/control.hpp"
#include "install/index.hpp"
#include "install/lock.hpp"
#include "install/repair.hpp"
#include "install/run.hpp"
#include "install/ticker.hpp"
#include "log.hpp"
#include "net/client.hpp"
#include "race.hpp"

namespace {

using namespace cv;

constexpr const char* kUsage =
    "Usage: moltrix-install [--repair] [--channel stable|playtest] [--limit-mbps N] DIR\n"
    "Installs the current build of the channel (default stable) into DIR/{channel}; --repair first hashes every\n"
    "installed file and then installs what is missing or damaged. --limit-mbps caps the download at N MiB/s.\n"
    "Build hosts come from MOLTRIX_CDN (comma-separated bases) or the built-in ones.\n";

struct Options {
  bool repair = false;
  std::string channel = "stable";
  std::uint64_t limit_mbps = 0;
  std::filesystem::path dir;
};

Result<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--repair") {
      o.repair = true;
    } else if (arg == "--channel" && has_value) {
      o.channel = argv[++i];
      if (o.channel != "stable" && o.channel != "playtest") return fail("bad channel");
    } else if (arg == "--limit-mbps" && has_value) {
      char* end = nullptr;
      const std::string value = argv[++i];
      o.limit_mbps = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || o.limit_mbps > (UINT64_MAX >> 20)) return fail("bad --limit-mbps");
    } else if (!arg.starts_with("--") && o.dir.empty()) {
      o.dir = arg;
    } else {
      return fail("unexpected argument {}", arg);
    }
  }
  if (o.dir.empty()) return fail("DIR is required");
  return o;
}

void print_progress(const Progress& p) {
  std::fprintf(stderr, "moltrix-install: %s %llu/%llu bytes %llu/%llu files %llu B/s%s\n", p.kind.c_str(),
               static_cast<unsigned long long>(p.done_bytes), static_cast<unsigned long long>(p.total_bytes),
               static_cast<unsigned long long>(p.files), static_cast<unsigned long long>(p.total_files),
               static_cast<unsigned long long>(p.speed_bps), p.paused ? " paused" : "");
}

// The channel's manifest, as the refresh before an install task finds it.
Result<Manifest> current_manifest(const net::Client& client, const std::vector<std::string>& hosts,
                                  std::string_view channel) {
  net::HostHealth& health = net::HostHealth::global();
  auto raced = race_channels_once(client, hosts, health.active_indices(hosts), health);
  if (!raced) return fail("network: no build host gave channels.json");
  const ChannelEntry* entry = raced->second.entry(channel, platform());
  if (!entry) return fail("network: no {} build for {}", channel, platform());
  return fetch_current_manifest(client, hosts, raced->first, channel, *entry, health);
}

// The repair road: hash every file, then install what failed. {"files","repaired","report"}.
Result<json::Sorted> repair(const Installer& installer, const Manifest& manifest) {
  std::uint64_t total = 0;
  for (const FileEntry& f : manifest.files) total += f.size;
  std::atomic<std::uint64_t> bytes{0}, files{0};
  Result<std::vector<std::string>> failed = fail("verify: not run");
  {
    install::Ticker ticker(installer.control, "verify", total, manifest.files.size(), bytes, files, print_progress);
    failed = install::verify_files(installer, manifest, bytes, files);
  }
  if (!failed) return fail(std::move(failed.error()));
  auto stats = install::run_install(installer, manifest, print_progress);
  if (!stats) return fail(std::move(stats.error()));
  return json::Sorted{{"files", *failed}, {"repaired", failed->size()}, {"report", install::stats_to_value(*stats)}};
}

// Turns SIGINT and SIGTERM into a cancel of the run. The signals are blocked before any other thread starts
// and taken by a thread of its own, which may then do what a signal handler must not.
class StopOnSignals {
 public:
  explicit StopOnSignals(std::shared_ptr<Control> control) {
    sigemptyset(&signals_);
    for (const int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals_, s);
    ::pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this, control = std::move(control)] {
      int s = 0;
      while (::sigwait(&signals_, &s) == 0 && s != SIGUSR1) {
        int none = 0;
        received_.compare_exchange_strong(none, s);
        control->cancel();
      }
    });
  }
  ~StopOnSignals() {
    // SIGUSR1 only ends the waiting thread.
    ::pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // The first stop signal that came, or 0.
  int received() const { return received_.load(); }

 private:
  sigset_t signals_{};
  std::atomic<int> received_{0};
  std::thread thread_;
};

Result<json::Sorted> run(const Options& o, const std::shared_ptr<Control>& control) {
  const net::Endpoints endpoints = net::Endpoints::defaults();
  auto client = net::client();
  if (!client) return fail(std::move(client.error()));
  auto download_client = net::download_client();
  if (!download_client) return fail(std::move(download_client.error()));
  auto manifest = current_manifest(*client, endpoints.cdn, o.channel);
  if (!manifest) return fail(std::move(manifest.error()));

  const Installer installer{.root = o.dir / o.channel,
                            .hosts = endpoints.cdn,
                            .chunk_client = std::make_shared<net::Client>(*download_client),
                            .control = control};
  auto lock = install::lock_install_folder(installer.root);
  if (!lock) return fail(std::move(lock.error()));
  if (o.repair) return repair(installer, *manifest);
  auto stats = install::run_install(installer, *manifest, print_progress);
  if (!stats) return fail(std::move(stats.error()));
  return install::stats_to_value(*stats);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "moltrix-install: %s\n%s", options.error().render().c_str(), kUsage);
    return 2;
  }
  const auto control = std::make_shared<Control>(options->limit_mbps << 20);
  const StopOnSignals stop(control);
  auto result = run(*options, control);
  if (!result) {
    log::line("launcher: install failed: {}", result.error().render());
    std::fprintf(stderr, "%s\n", install::error_code(result.error()).c_str());
    return stop.received() != 0 ? 128 + stop.received() : 1;
  }
  std::printf("%s\n", json::to_text(*result).c_str());
  return 0;
}
