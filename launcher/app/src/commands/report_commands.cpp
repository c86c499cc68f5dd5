/*
 * Gathers the machine, the installed build, the last exit code, the graphics decision and the log
 * paths into one Report, then sends it or describes it to the page. build_report does the
 * gathering for both uses. post_report turns the result into a body and POSTs it; the crash task
 * and the manual command differ in the kind they pass and in where the error goes. The preview
 * stops before a body is built, so it shows the parts without sending them.
 */
#include "commands/report_commands.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "api.hpp"
#include "install/control.hpp"
#include "install/index.hpp"
#include "log.hpp"
#include "redact.hpp"
#include "session_store.hpp"
#include "sysinfo.hpp"
#include "system.hpp"
#include "text.hpp"
#include "version.hpp"

namespace cv::app {

namespace {

// Its metadata can be read, through symbolic links.
bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be looked up gives false, and the
  // report then goes without that log.
  return std::filesystem::exists(path, ec);
}

std::filesystem::path launcher_log(const Launcher& launcher) { return launcher.launcher_dir / "launcher.log"; }

std::optional<json::Sorted> installed_game(Launcher& launcher) {
  const auto manifest = installed_build(launcher);
  if (!manifest) return std::nullopt;
  return json::Sorted{{"channel", manifest->channel}, {"version", manifest->version}};
}

std::optional<std::int64_t> exit_code(Launcher& launcher) {
  return launcher.last_exit.with([](const std::optional<json::Sorted>& last) -> std::optional<std::int64_t> {
    if (!last || !last->is_object()) return std::nullopt;
    const auto code = last->find("code");
    if (code == last->end()) return std::nullopt;
    if (!code->is_number_integer()) return std::nullopt;
    // A value above the signed range, such as 9223372036854775808, would turn negative in the cast
    // below, so it gives no code at all.
    if (code->is_number_unsigned() && code->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
      return std::nullopt;
    return code->get<std::int64_t>();
  });
}

// A member of the snapshot, null when it is missing (as "class" and "why" are while "system" is null).
json::Sorted member(const json::Sorted& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? json::Sorted() : *found;
}

json::Sorted graphics_part(Launcher& launcher) {
  // One snapshot serves all four members, so they describe the same moment; "class" and "why" are
  // lifted out of its nested "system" object.
  const json::Sorted snapshot = system_snapshot(launcher);
  const json::Sorted system = member(snapshot, "system");
  return {{"class", member(system, "class")},
          {"graphics", member(snapshot, "graphics")},
          {"lastExit", member(snapshot, "lastExit")},
          {"why", member(system, "why")}};
}

}  // namespace

Report build_report(App& app, Launcher& launcher, std::string_view kind) {
  SystemInfo system = system_info(app, launcher);
  std::optional<std::filesystem::path> game_log = report::game_log_path();
  if (game_log && !metadata_readable(*game_log)) game_log.reset();
  Report report = Report::make(std::string(kind), std::string(kLauncherVersion), std::move(system),
                               launcher_log(launcher), game_log);
  report.game = installed_game(launcher);
  report.exitCode = exit_code(launcher);
  report.graphics = graphics_part(launcher);
  return report;
}

std::expected<void, std::string> post_report(App& app, Launcher& launcher, std::string_view kind) {
  // The token is copied out before the report is built, and the request below uses that copy,
  // whatever happens to the session during the build.
  const auto token = launcher.session.with(
      [](const std::optional<Session>& session) { return session ? std::optional(session->token) : std::nullopt; });
  if (!token) return std::unexpected("session-expired");
  std::string body = build_report(app, launcher, kind).body();
  // The size is logged here because the request below moves the body away.
  log::line("launcher: report {}: {} bytes", kind, body.size());
  const auto [base, client] = api_context(launcher);
  auto sent = api::api_post(client, base, "/report", api::Body::json_text(std::move(body)), *token);
  // An error that carries no code of its own is reported as "network", so callers get a short code
  // in every case.
  if (!sent) return std::unexpected(std::string(sent.error().code().value_or("network")));
  return {};
}

void crash_report_task(App& app, const std::shared_ptr<Launcher>& launcher) {
  if (auto sent = post_report(app, *launcher, "crash"); !sent) {
    log::line("launcher: crash report: {}", sent.error());
    return;
  }
  app.shell.emit("report_sent", json::to_text(json::Sorted{{"kind", "crash"}}));
}

Answer send_report_answer(App& app, Launcher& launcher) {
  auto sent = post_report(app, launcher, "manual");
  if (!sent) return std::unexpected(std::move(sent.error()));
  return json::Sorted();
}

Answer report_preview_answer(App& app, Launcher& launcher) {
  const Report report = build_report(app, launcher, "manual");
  // Taken straight from the lookup: the path is shown even when no file exists there, a case in
  // which build_report leaves the log out.
  const auto game_log = report::game_log_path();
  // Sending needs a token, so false tells the page that send_report would answer
  // "session-expired".
  const bool signed_in = launcher.session.with([](const std::optional<Session>& s) { return s.has_value(); });
  return json::Sorted{{"files", report::report_files_json(report.files)},
                      {"game", report.game.value_or(json::Sorted())},
                      {"gameLog", game_log ? json::Sorted(redact::shown_path(*game_log)) : json::Sorted()},
                      {"launcherLog", redact::shown_path(launcher_log(launcher))},
                      {"signedIn", signed_in},
                      {"system", sysinfo::system_info_json(report.system)}};
}

}  // namespace cv::app
