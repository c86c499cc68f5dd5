/*
 * Keeps the signed-in session on disk between runs and builds, from the current settings, what
 * requests and installs need. Saving looks at the launcher's state and either writes or removes
 * the file; loading turns the file back into a session or gives none. The context functions read
 * the settings anew at each call, so a changed route or install folder applies from the next call
 * on.
 */
#include "session_store.hpp"

#include <unistd.h>

#include <atomic>

#include "fs.hpp"
#include "log.hpp"
#include "text.hpp"

namespace cv::app {
namespace {

std::string session_text(const Session& session) {
  const json::Ordered doc = {{"token", session.token}, {"name", session.name}, {"playerId", session.playerId}};
  return json::to_text(doc);
}

Status write_session(const std::filesystem::path& target, const Session& session) {
  return write_file_atomic_unique(target, session_text(session), 0600, true, "secret");
}

}  // namespace

void save_session(Launcher& launcher) {
  const auto target = launcher.launcher_dir / "session.json";
  // The lock is taken before the session and settings are read: of two overlapping saves, the
  // later one sees the state current by then, so an older session cannot overwrite a newer one.
  std::lock_guard file(launcher.session_file);
  const auto session = launcher.session.get();
  const bool remember = launcher.settings.with([](const Settings& s) { return s.remember; });
  if (!session || !remember) {
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
    return;
  }
  if (auto written = write_session(target, *session); !written)
    log::line("launcher: save session.json failed: {}", written.error().render());
}

std::optional<Session> load_session(const std::filesystem::path& launcher_dir) {
  auto text = read_file(launcher_dir / "session.json", kDocumentCap);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  // Parse errors and wrong contents end up in the same result, so both reach the one log line
  // below; a file that could not be read has already returned silently.
  auto session = value ? read_session(*value) : Result<Session>(std::unexpected(std::move(value.error())));
  if (session) return std::move(*session);
  log::line("launcher: session.json: {}", session.error().render());
  return std::nullopt;
}

bool uses_relay_route(Launcher& launcher) {
  return launcher.settings.with([](const Settings& s) { return s.route == "relay"; });
}

std::pair<std::string, net::Client> api_context(Launcher& launcher) {
  const bool relay = uses_relay_route(launcher);
  return {relay ? launcher.endpoints.relay_api : launcher.endpoints.api, launcher.client};
}

install::InstallFolder install_folder(Launcher& launcher, const std::string& channel) {
  return {launcher.settings.with([&](const Settings& s) { return std::filesystem::path(s.installDir) / channel; })};
}

std::shared_ptr<Installer> make_fetch_context(Launcher& launcher, const std::string& channel,
                                              std::shared_ptr<Control> control) {
  return std::make_shared<Installer>(
      Installer{install_folder(launcher, channel),
                {launcher.endpoints.cdn, std::make_shared<net::Client>(launcher.download_client), std::move(control)}});
}

std::optional<Manifest> installed_build(Launcher& launcher) {
  const Settings settings = launcher.settings.get();
  // With an empty installDir the path would be just the channel, such as "stable", and be looked
  // up in the working directory.
  if (settings.installDir.empty()) return std::nullopt;
  return install_folder(launcher, settings.channel).installed();
}

}  // namespace cv::app
