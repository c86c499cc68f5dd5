/*
 * Assembles the fixed application configuration and the build's assets into the context the shell
 * runs with, and derives a content security policy hash for each injected script. It also answers
 * whether a window may call a shell command.
 */
#include "context.hpp"

#include <algorithm>

#include "digest.hpp"
#include "updater_config.hpp"
#include "version.hpp"

namespace cv::app {
namespace {

// The shell commands our shell offers the page: the header's window buttons and its drag region.
Grant page_grant() {
  return {.window = "main", .commands = {"window.minimize", "window.close", "window.start_dragging"}};
}

AppConfig app_config() {
  return {
      .product_name = "MOLTRIX Launcher",
      .program_name = "cindervox-launcher",
      .version = std::string(kLauncherVersion),
      .identifier = "example.moltrix.launcher",
      .frontend_dist = "../ui",
      .windows = {WindowEntry{}},
      .content_security_policy =
          "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'",
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png",
                       "icons/icon.ico", "icons/icon.icns"},
      .minimum_macos_version = "15.0",
      .updater = {.feed = updater_config(), .windows_install_mode = "passive"},
      .grant = page_grant(),
  };
}

}  // namespace

bool Grant::allows(std::string_view window_label, std::string_view command) const {
  // Label and command must both match exactly; there are no wildcards, so a new page command has
  // to be added to page_grant.
  return window_label == window && std::ranges::find(commands, command) != commands.end();
}

// The assets and the icon are views, so their storage must outlive the returned context; the
// scripts are moved in and owned by it.
AppContext generated_context(AssetTable assets, std::string_view icon_png, std::vector<std::string> injected_scripts) {
  AppContext context{
      .config = app_config(),
      .package = {.name = "MOLTRIX Launcher",
                  .version = std::string(kLauncherVersion),
                  .authors = "",
                  .description = "MOLTRIX launcher",
                  .package_name = "cindervox-launcher"},
      .icon_png = icon_png,
      .assets = assets,
      .injected_scripts = std::move(injected_scripts),
      .injected_script_hashes = {},
  };
  // Walks the context's own list because the parameter has been moved from. Hashes keep the order
  // of the scripts, and each covers the exact bytes, so a script changed after this no longer
  // matches.
  for (const std::string& script : context.injected_scripts)
    context.injected_script_hashes.push_back("'sha256-" + base64(sha256_digest(script)) + "'");
  return context;
}

}  // namespace cv::app
