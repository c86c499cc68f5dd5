#include "self_update.hpp"

#include "env.hpp"
#include "json.hpp"
#include "log.hpp"
#include "version.hpp"

namespace cv::app {
namespace {

std::string version_payload(const std::string& version) { return json::to_text(json::Sorted{{"version", version}}); }

}  // namespace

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

}  // namespace cv::app
