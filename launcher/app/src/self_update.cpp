/*
 * Checks for another launcher release, installs it and tells the page before and after. The task
 * wraps its stop token into a fetch factory, the updater is built around the fetch this makes, and
 * each later step runs only if the one before it succeeded. Failures of the check or the install
 * are logged and end the attempt, so the launcher keeps running as it is.
 */
#include "self_update.hpp"

#include "env.hpp"
#include "json.hpp"
#include "log.hpp"
#include "net/client.hpp"
#include "version.hpp"

namespace cv::app {
namespace {

std::string version_payload(const std::string& version) { return json::to_text(json::Sorted{{"version", version}}); }

}  // namespace

// The client is made once and moved into the returned function, so its requests share it and the
// stop token; `cap` is passed on with each request.
Result<updater::Fetch> pinned_client_fetch(std::stop_token stop) {
  auto client = net::client();
  if (!client) return fail(std::move(client.error()));
  return updater::Fetch(
      [client = std::move(*client), stop](const std::string& url, std::uint64_t cap) -> Result<std::string> {
        auto reply = client.send({.url = url, .stop = stop}, cap);
        if (!reply) return fail(std::move(reply.error()));
        // Only 200 to 299 counts as success: a 304 or a 404 becomes an error, so its body is never
        // taken for update data.
        if (reply->status < 200 || reply->status > 299) return fail(net::status_error(reply->status, url));
        return std::move(reply->body);
      });
}

// Tests for difference, not for newer: with 1.4.0 running, an offered 1.3.9 gives true, and so
// does a change in the pre-release or build part alone.
bool version_differs(const updater::Version& current, const updater::Release& release) {
  const updater::Version& offered = release.version;
  const bool equal = current.major == offered.major && current.minor == offered.minor &&
                     current.patch == offered.patch && current.pre == offered.pre && current.build == offered.build;
  return !equal;
}

void self_update(Shell& shell, const SelfUpdateSetup& setup) {
  if (env_var_os("NO_SELF_UPDATE")) return;
  auto fetch = setup.pinned_fetch();
  if (!fetch) return;
  auto updater =
      updater::Updater::build(setup.config, kLauncherVersion, version_differs, std::move(*fetch), setup.program);
  if (!updater) return;
  auto update = updater->check();
  if (!update) {
    log::line("launcher: self-update check: {}", update.error().render());
    return;
  }
  // The check succeeded but offers nothing, so the page hears nothing.
  if (!*update) return;
  const std::string& version = (*update)->version();
  // A failed emit changes nothing: the update goes on, and the next start tells the page anyway.
  (void)shell.emit("launcher_updating", version_payload(version));
  if (auto installed = (*update)->download_and_install(); !installed) {
    log::line("launcher: self-update {}: {}", version, installed.error().render());
    return;
  }
  (void)shell.emit("launcher_updated", version_payload(version));
}

void self_update_task(Shell& shell, std::stop_token stop) {
  SelfUpdateSetup setup;
  setup.pinned_fetch = [stop] { return pinned_client_fetch(stop); };
  self_update(shell, setup);
}

}  // namespace cv::app
