#pragma once
// The application context the shell runs the launcher with: the fixed application configuration (identity, the
// one window, the page's security policy, the plugins' settings, the grant of shell commands to the page), the
// package information, the window icon, the embedded front end and the scripts the shell injects into the page.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell.hpp"
#include "updater/updater.hpp"

namespace cv::app {

// One front-end file: its URL path ("/index.html") and its bytes as one Brotli stream.
struct Asset {
  std::string_view key;
  std::string_view brotli;
};
// Sorted by key.
using AssetTable = std::span<const Asset>;

// The front end compiled into the program and the application icon at 32 x 32 pixels as a PNG file; both are
// generated at build time (from launcher/ui and launcher/app/icons) into the library cv_ui_assets.
AssetTable ui_assets();
std::string_view window_icon_png();

// The shell commands the page may call, and only from the window with this label.
struct Grant {
  std::string window;
  std::vector<std::string> commands;

  bool allows(std::string_view window_label, std::string_view command) const;
};

struct UpdaterPlugin {
  updater::UpdaterConfig feed;
  std::string windows_install_mode;
};

struct AppConfig {
  std::string product_name;
  std::string program_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<WindowEntry> windows;
  std::string content_security_policy;
  std::vector<std::string> bundle_icons;
  std::string minimum_macos_version;
  UpdaterPlugin updater;
  Grant grant;
  bool inject_bridge = true;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::string_view icon_png;
  AssetTable assets;
  std::vector<std::string> injected_scripts;
  // "'sha256-{Base64}'" of each injected script, for the page's script sources.
  std::vector<std::string> injected_script_hashes;
};

// Builds the context from the fixed configuration, the asset table, the icon and the scripts the shell injects.
AppContext generated_context(AssetTable assets, std::string_view icon_png, std::vector<std::string> injected_scripts);

}  // namespace cv::app
