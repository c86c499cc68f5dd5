// moltrix-install: installs, updates or repairs a channel's build into DIR/{channel} the way the launcher's
// download and repair tasks do: the folder lock, hosts from the CDN setting, the channel-index race, the checked
// manifest, the install run. Progress goes to standard error, the statistics as JSON to standard output. SIGINT
// and SIGTERM stop the run gracefully, keeping what it downloaded, and the tool exits 130 or 143.

#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "current_manifest.hpp"
#include "detached.hpp"
#include "env.hpp"
#include "folder_claim.hpp"
#include "fs.hpp"
#include "install/control.hpp"
#include "install/file_mode.hpp"
#include "install/index.hpp"
#include "install/installer.hpp"
#include "install/repair.hpp"
#include "install/run.hpp"
#include "install/ticker.hpp"
#include "net/client.hpp"
#include "net/tls.hpp"
#include "progress.hpp"
#include "race.hpp"
#include "standard_output.hpp"

namespace {

using namespace cv;

constexpr const char* kUsage =
    "Usage: moltrix-install [OPTION]... DIR\n"
    "Installs the current build of a channel into DIR/{channel}, or brings an earlier install up to date.\n"
    "An existing DIR/{channel} must be empty or such an install: a folder of other files is refused.\n"
    "\n"
    "      --repair          first hash every installed file, then install what is missing or damaged\n"
    "      --channel NAME    stable (the default) or playtest\n"
    "      --limit-mbps N    cap the download at N MiB/s (mebibytes per second; 0, the default, is no cap)\n"
    "  -h, --help            show this help and exit\n"
    "      --version         show the version and exit\n"
    "\n"
    "Build hosts come from MOLTRIX_CDN (comma-separated bases) or the built-in ones. On a terminal the progress\n"
    "is one line redrawn in place; otherwise one line per tick. The statistics go to standard output as JSON.\n"
    "SIGINT and SIGTERM stop the install and keep what was downloaded for the next run; a second one ends the\n"
    "tool at once.\n"
    "A failure ends with a line of its own: the launcher's error code (such as disk-full or file-locked) or,\n"
    "where it has none, the reason.\n"
    "Exit status: 0 done, 1 the install failed, 2 a wrong command line, 130 or 143 stopped by SIGINT or SIGTERM.\n";

enum class Exit { ok = 0, failed = 1, usage = 2 };

struct Options {
  bool repair = false;
  std::string channel = "stable";
  std::uint64_t limit_mbps = 0;
  std::filesystem::path dir;
};

// What the command line asks for: an install, or an exit with what to print.
struct Parsed {
  Options options;
  std::optional<Exit> exit;
};

Exit usage_error(const std::string& message) {
  std::fprintf(stderr, "moltrix-install: %s\nTry 'moltrix-install --help' for more information.\n", message.c_str());
  return Exit::usage;
}

std::optional<std::uint64_t> parse_mbps(const char* text) {
  char* end = nullptr;
  errno = 0;
  const std::uint64_t value = std::strtoull(text, &end, 10);
  // Past this the byte rate would not fit in 64 bits.
  if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE || value > (UINT64_MAX >> 20)) return {};
  return value;
}

// Why getopt refused the option `given`: a long one given a value that it does not take is named in full, not by
// the value that stands for it.
std::string refused_option(const std::string& given, std::span<const option> options) {
  const auto takes_none = std::ranges::find_if(options, [](const option& o) { return o.name && o.val == optopt; });
  if (given.starts_with("--") && optopt != 0 && takes_none != options.end())
    return fmt::format("option '--{}' takes no value", takes_none->name);
  return fmt::format("unknown option '{}'", optopt ? fmt::format("-{}", char(optopt)) : given);
}

Parsed parse_options(int argc, char** argv) {
  enum { kRepair = 256, kChannel, kLimit, kVersion };
  static const option kLong[] = {
      {"repair", no_argument, nullptr, kRepair},          {"channel", required_argument, nullptr, kChannel},
      {"limit-mbps", required_argument, nullptr, kLimit}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},        {nullptr, 0, nullptr, 0}};
  Parsed parsed;
  Options& o = parsed.options;
  opterr = 0;  // the messages below say it our way
  for (int c; (c = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1;) {
    const std::string given = argv[optind - 1];
    switch (c) {
      case kRepair:
        o.repair = true;
        break;
      case kChannel:
        o.channel = optarg;
        if (o.channel != "stable" && o.channel != "playtest")
          return {o, usage_error(fmt::format("unknown channel '{}' (stable or playtest)", o.channel))};
        break;
      case kLimit:
        if (const auto mbps = parse_mbps(optarg)) {
          o.limit_mbps = *mbps;
          break;
        }
        return {o, usage_error(fmt::format("--limit-mbps wants a whole number of MiB/s, not '{}'", optarg))};
      case 'h':
        std::fputs(kUsage, stdout);
        return {o, Exit::ok};
      case kVersion:
        std::printf("moltrix-install %s\n", MOLTRIX_VERSION);
        return {o, Exit::ok};
      case ':':
        return {o, usage_error(fmt::format("option '{}' needs a value", given))};
      default:
        return {o, usage_error(refused_option(given, kLong))};
    }
  }
  if (optind == argc) return {o, usage_error("DIR is missing")};
  if (argc - optind > 1) return {o, usage_error(fmt::format("one DIR only; '{}' is one too many", argv[optind + 1]))};
  // An unset variable in a script; taken as the current folder it would install there.
  if (*argv[optind] == '\0') return {o, usage_error("DIR is empty")};
  o.dir = argv[optind];
  return parsed;
}

// The code of the error of a run that found no build host it could use; the link that carries it says why.
constexpr const char* kNoHost = "no-build-host";

struct HostFailure {
  std::size_t host;
  Error error;
};

// A host's failure in a few words: the HTTP client's own where it has them, without the context that names the
// address once more.
std::string host_reason(const Error& error) {
  for (const ErrorLink& link : error.chain())
    if (link.kind != ErrorKind::none && link.kind != ErrorKind::os) return link.message;
  return error.render();
}

// Why no build host could be used, host by host. A certificate other than the pinned one is named as such: the
// pin is compiled in, so only another build can use those hosts.
std::string why_unusable(const std::vector<std::string>& hosts, std::vector<HostFailure> failures) {
  std::ranges::sort(failures, {}, &HostFailure::host);
  std::string why;
  bool pin = false;
  for (const HostFailure& f : failures) {
    const bool mismatch = net::is_pin_mismatch(f.error);
    pin = pin || mismatch;
    if (!why.empty()) why += "; ";
    why += mismatch ? fmt::format("the certificate of {} is not the one this build pins", hosts[f.host])
                    : fmt::format("{}: {}", hosts[f.host], host_reason(f.error));
  }
  if (pin) why += "; a build for other hosts needs the CMake setting MOLTRIX_PIN_PEM set to their certificate";
  return why;
}

// The channel's manifest, as the refresh before an install task finds it.
Result<Manifest> current_manifest(const net::Client& client, const std::vector<std::string>& hosts,
                                  std::string_view channel, const Control& control) {
  if (hosts.empty())
    return fail(Error::with_code(kNoHost, "no build host is configured").context("MOLTRIX_CDN names none"));
  net::HostHealth& health = net::HostHealth::global();
  std::vector<HostFailure> failures;
  const RaceOptions options{.stop = control.cancel_token(), .on_failure = [&](std::size_t host, const Error& error) {
                              failures.push_back({host, error});
                            }};
  auto raced = race_channels_once(client, hosts, health.active_indices(hosts), health, options);
  if (control.cancelled()) return fail(install::cancelled_error());
  if (!raced)
    return fail(
        Error::with_code(kNoHost, why_unusable(hosts, std::move(failures))).context("no build host could be used"));
  const ChannelEntry* entry = raced->second.entry(channel, platform());
  if (!entry) return fail("network: no {} build for {}", channel, platform());
  return fetch_current_manifest(client, hosts, raced->first, channel, *entry, health, {.stop = control.cancel_token()});
}

// What a finished run reports: the JSON for standard output, and for the summary the install's statistics and
// what was done.
struct Outcome {
  json::Sorted report;
  install::InstallStats stats;
  std::string done;
  std::optional<std::uint64_t> intact{};  // a repair that found nothing to do: the files it checked
};

// The repair road: hash every file, then install what failed. {"files","repaired","report"}.
Result<Outcome> repair(const Installer& installer, const Manifest& manifest, tool::ProgressPrinter& printer) {
  std::uint64_t total = 0;
  for (const FileEntry& f : manifest.files) total += f.size;
  std::atomic<std::uint64_t> bytes{0}, files{0};
  Result<Verified> verified = fail("verify: not run");
  {
    install::Ticker ticker(installer.control, "verify", total, manifest.files.size(), bytes, files, std::ref(printer));
    verified = install::verify_files(installer, *installer.control, manifest, bytes, files);
  }
  if (!verified) return fail(std::move(verified.error()));
  const install::Repaired repaired = install::recheck_intact(installer, manifest, *verified);
  const auto stats = CV_TRY(install::run_install(installer, manifest, std::ref(printer), {}, std::move(*verified)));
  json::Sorted report{
      {"files", repaired.files}, {"repaired", repaired.files.size()}, {"report", install::stats_to_value(stats)}};
  if (repaired.files.empty() && stats == install::InstallStats{})
    return Outcome{std::move(report), stats,
                   fmt::format("Checked {} {} at {}", manifest.channel, manifest.version, installer.root.string()),
                   manifest.files.size()};
  const std::string by_mode = repaired.modes_set > 0 ? fmt::format(" ({} by mode alone)", repaired.modes_set) : "";
  return Outcome{std::move(report), stats,
                 fmt::format("Repaired {} of {} files of {} in {}{}", repaired.files.size(), manifest.files.size(),
                             manifest.version, installer.root.string(), by_mode)};
}

// Turns SIGINT and SIGTERM into a cancel of the run, and a second one into the end of the process at once: the
// folder's state survives a kill at any point. The signals are blocked before any other thread starts and taken
// by a thread of its own, which may then do what a signal handler must not.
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
        // Nothing is flushed: a write that cannot go on may be what holds the process.
        if (!received_.compare_exchange_strong(none, s)) std::_Exit(128 + s);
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

// The install or repair into the locked folder `root`.
Result<Outcome> install_into(const std::filesystem::path& root, const Options& o,
                             const std::shared_ptr<Control>& control, tool::ProgressPrinter& printer) {
  // Once the folder is claimed, so that one that cannot be made says so first.
  CV_TRY(install::refuse_noexec(root));
  const net::Endpoints endpoints = net::Endpoints::defaults();
  const auto client = CV_TRY(net::client());
  const auto download_client = CV_TRY(net::download_client());
  const auto manifest = CV_TRY(current_manifest(client, endpoints.cdn, o.channel, *control));

  const Installer installer{
      {.root = root},
      {.hosts = endpoints.cdn, .chunk_client = std::make_shared<net::Client>(download_client), .control = control}};
  if (o.repair) return repair(installer, manifest, printer);
  const auto stats = CV_TRY(install::run_install(installer, manifest, std::ref(printer)));
  return Outcome{install::stats_to_value(stats), stats,
                 fmt::format("Installed {} {} into {}", o.channel, manifest.version, installer.root.string())};
}

Result<Outcome> run(const Options& o, const std::shared_ptr<Control>& control, tool::ProgressPrinter& printer) {
  const auto root = o.dir / o.channel;
  // Locked before any host is asked: a second run ends at once, however slow the hosts are.
  auto claim = CV_TRY(tool::FolderClaim::take(root));
  auto outcome = install_into(root, o, control, printer);
  if (!outcome) claim.give_back();
  return outcome;
}

// The last line of a failure: the launcher's error code, or where that would only say "network" and the run
// knows better (a local failure, no usable build host), the reason.
std::string last_line(const Error& error) {
  const std::string code = install::error_code(error);
  if (code != "network") return code;
  for (const ErrorLink& link : error.chain())
    if (link.code == kNoHost || link.code == tool::kNotAnInstall || link.code == install::kNoExec ||
        link.kind == ErrorKind::os)
      return link.message;
  return code;
}

// Tells how the run ended early on standard error and gives the exit status. A stop that a signal asked for is
// no failure: it says what was kept.
int report_failure(const Error& error, int signal, tool::ProgressPrinter& printer) {
  const std::string code = install::error_code(error);
  if (signal != 0 && code == "cancelled") {
    const auto stop = tool::stop_report(signal == SIGINT ? "SIGINT" : "SIGTERM", printer.last_download());
    std::fprintf(stderr, "moltrix-install: %s\n%s\n", stop.c_str(), code.c_str());
  } else {
    std::fprintf(stderr, "moltrix-install: install failed: %s\n%s\n", error.render().c_str(), last_line(error).c_str());
  }
  return signal != 0 ? 128 + signal : static_cast<int>(Exit::failed);
}

// The tool's work from the command line to the exit status.
int install_tool(int argc, char** argv, const std::shared_ptr<Control>& control, const StopOnSignals& stop) {
  const Parsed parsed = parse_options(argc, argv);
  if (parsed.exit) return static_cast<int>(*parsed.exit);
  control->set_rate(parsed.options.limit_mbps << 20);
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  tool::ProgressPrinter printer(terminal);
  const auto started = std::chrono::steady_clock::now();
  auto result = run(parsed.options, control, printer);
  printer.finish();
  if (!result) return report_failure(result.error(), stop.received(), printer);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const std::string summary = result->intact ? tool::intact_summary(result->done, *result->intact, took)
                                             : tool::summary(result->done, result->stats, took);
  if (terminal) std::fprintf(stderr, "%s\n", summary.c_str());
  std::printf("%s\n", json::to_text(result->report).c_str());
  return static_cast<int>(Exit::ok);
}

}  // namespace

// The host race's losing probes may still be inside the TLS library, which the exit handlers tear down; a second
// signal also ends the process while they finish.
int main(int argc, char** argv) {
  cv::tool::fill_closed_standard_streams();
  const auto control = std::make_shared<cv::Control>();
  const StopOnSignals stop(control);
  return cv::finish_detached(cv::tool::close_standard_output(install_tool(argc, argv, control, stop)));
}
