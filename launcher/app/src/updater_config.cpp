/*
 * Builds the updater's settings from two feed addresses that differ only in their host.
 */
#include "updater_config.hpp"

#include <fmt/format.h>

#include "env.hpp"
#include "update_key.hpp"

namespace cv::app {

updater::UpdaterConfig updater_config() {
  // Passed to fmt as an argument, so its double braces stay as written.
  constexpr std::string_view kPath = "/moltrix/launcher/latest-{{target}}-{{arch}}.json";
  return {
      .endpoints = {fmt::format("https://{}:8093{}", kOriginHost, kPath),
                    fmt::format("https://{}:8093{}", kMirrorHost, kPath)},
      .public_key = std::string(updater::kUpdatePublicKey),
  };
}

}  // namespace cv::app
