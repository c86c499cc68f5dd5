/*
 * Takes a process from its arguments to a running event loop. app_main finds the data folder,
 * claims it, has start_launcher build the shared state and passes both to `run`. Within
 * start_launcher the order matters: the folder comes before the log inside it, and the stored
 * version is compared before stamp_version overwrites it. Unreadable settings are replaced by
 * fresh ones, while a failed client ends the start with an error.
 */
#include "startup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "env.hpp"
#include "fs.hpp"
#include "json.hpp"
#include "launch.hpp"
#include "legacy_import.hpp"
#include "log.hpp"
#include "redact.hpp"
#include "session_store.hpp"
#include "text.hpp"
#include "version.hpp"

namespace cv::app {
namespace {

constexpr std::string_view kDataFolderName = "moltrix-launcher";
// A refused argument comes from whoever started the launcher, so the log shows only its start: room enough for
// the longest join link.
constexpr std::size_t kShownArgumentChars = 64;

// A missing, unreadable or invalid settings.json gives the fresh settings, silently.
Settings read_settings(const std::filesystem::path& path) {
  // The read error is passed on as a failed Result, so a file that cannot be read and one that
  // cannot be parsed meet in the same fallback below.
  auto text = read_file(path, kDocumentCap);
  auto settings = text ? settings_from_json(*text) : Result<Settings>(std::unexpected(std::move(text.error())));
  return settings ? std::move(*settings) : Settings::fresh();
}

// The settings as this version starts with them; rewrites settings.json when the stored version differs.
Result<Settings> stamp_version(const std::filesystem::path& dir, Settings settings) {
  // Equal versions return here without touching the disk, so an ordinary start does not rewrite
  // the file.
  if (settings.lastVersion == kLauncherVersion) return settings;
  settings.lastVersion = kLauncherVersion;
  if (auto text = settings_to_json(settings); !text) return fail(std::move(text.error()).context("settings"));
  // A settings file that cannot be written now is written whole by the next save.
  (void)write_settings_file(dir, settings);
  return settings;
}

Status make_data_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("create the data folder {}: {}", dir.string(), ec.message());
  return {};
}

}  // namespace

// The program's name stays at index 0, which is why join_code_from_args begins at 1.
StartupEnvironment StartupEnvironment::from_process(int argc, char** argv) {
  StartupEnvironment env;
  for (int i = 0; i < argc; ++i) env.args.emplace_back(argv[i]);
  env.home = home_folder();
  // A relative value is dropped as if unset, so data_folder goes on to the home folder rather than
  // a place that depends on the working directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && std::filesystem::path(xdg).is_absolute())
    env.xdg_data_home = std::filesystem::path(xdg);
  return env;
}

std::filesystem::path data_folder(const StartupEnvironment& env) {
  if (env.xdg_data_home) return *env.xdg_data_home / kDataFolderName;
  if (env.home) return *env.home / ".local" / "share" / kDataFolderName;
  return std::filesystem::path(".") / kDataFolderName;
}

std::optional<std::string> join_code_from_args(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The search ends at the first valid code, so later arguments are neither parsed nor logged.
    if (auto code = launch::parse_join_code(args[i])) return code;
    if (launch::looks_like_join_argument(args[i]))
      log::line("launcher: ignored start-up argument \"{}\": not a valid squad join code",
                printable_excerpt(args[i], kShownArgumentChars));
  }
  return std::nullopt;
}

Result<std::shared_ptr<Launcher>> start_launcher(const StartupEnvironment& env) {
  const std::filesystem::path dir = data_folder(env);
  CV_TRY(make_data_folder(dir));

  log::init(dir / "launcher.log");
  log::line("launcher: start {} on {}", kLauncherVersion, platform());

  struct stat metadata {};
  // Existence is tested separately because read_settings gives the same fresh settings for a
  // missing file as for a broken one.
  const bool settings_exists = ::stat((dir / "settings.json").c_str(), &metadata) == 0;
  Settings settings = read_settings(dir / "settings.json");
  const LegacyImport legacy = import_legacy_settings(dir, settings, settings_exists);
  std::optional<std::string> updated_to;
  // An update is reported only when earlier settings were found, here or by the legacy import; a
  // first start has a differing version too but nothing to update from. This must run before
  // stamp_version, after which the versions are equal.
  if ((settings_exists || legacy.legacy_read) && settings.lastVersion != kLauncherVersion)
    updated_to = std::string(kLauncherVersion);
  auto stamped = CV_TRY(stamp_version(dir, std::move(settings)));

  if (const auto fallback = default_install_dir(); stamped.installDir.empty() && !fallback)
    log::line("launcher: no default install folder: {}; the player picks one", fallback.error());
  auto session = load_session(dir);
  log::line("launcher: config {} session={}", redact::shown_path(dir), session.has_value());

  net::Endpoints endpoints = net::Endpoints::defaults();
  auto client = net::client();
  if (!client) return fail(std::move(client.error()).context("the HTTP client"));
  // Read here because `stamped` is moved into the Launcher below.
  const std::uint64_t rate = rate_from_mbps(stamped.limitMBps);
  auto join_code = join_code_from_args(env.args);
  if (join_code) log::line("launcher: captured pending squad join code from startup args");
  auto download_client = net::download_client();
  if (!download_client) return fail(std::move(download_client.error()).context("the download client"));

  auto launcher = std::make_shared<Launcher>(std::move(endpoints), std::move(*client), std::move(*download_client), dir,
                                             std::move(stamped));
  // These parts are filled before the pointer is handed out. launcher_updated_to has no mutex, so
  // it must be set while no other thread can see the object.
  launcher->session.set(std::move(session));
  launcher->rate_limit->store(rate);
  launcher->launcher_updated_to = std::move(updated_to);
  launcher->pending_join_code.set(std::move(join_code));
  launcher->cleanup_status.set(legacy.cleanup_status);
  return launcher;
}

int app_main(const StartupEnvironment& env, const std::function<int(std::shared_ptr<Launcher>, Instance&)>& run) {
  const std::filesystem::path dir = data_folder(env);
  // The claim comes before the log and the settings, so a second start touches neither.
  const Status made = make_data_folder(dir);
  // The claim has three outcomes: an error, an empty value when a running launcher took the
  // arguments, or an Instance. A folder that could not be made counts as a claim error, so the
  // start goes on to start_launcher, which tries the folder again and reports the failure.
  auto claimed = made ? Instance::claim(dir, env.args, kClaimPatience, *env.clock) : fail(made.error());
  if (claimed && !*claimed) return 0;
  // A held lock means a launcher runs, answering or not: a second one would share its files.
  if (!claimed && claimed.error().code() == kUnanswered) {
    fmt::print(stderr, "launcher: {}\n", claimed.error().render());
    return kFailedStartExit;
  }
  auto launcher = start_launcher(env);
  if (!launcher) {
    fmt::print(stderr, "launcher state: {}\n", launcher.error().render());
    env.tell(launcher.error());
    return kFailedStartExit;
  }
  // Stands in for the claim when claiming failed for a reason other than kUnanswered, so `run`
  // gets an Instance either way. Both live in this frame, so `run` must not keep the reference
  // after it returns. The messages wait until here because start_launcher opens the log.
  Instance alone;
  if (!claimed) log::line("launcher: runs without the one-launcher check: {}", claimed.error().render());
  if (claimed && (*claimed)->unreachable())
    log::line("launcher: later starts cannot reach this one and end unanswered: {}",
              (*claimed)->unreachable()->render());
  return run(std::move(*launcher), claimed ? **claimed : alone);
}

}  // namespace cv::app
