// Stand-ins for the request contexts and the state snapshot until session_store.cpp and system.cpp are merged;
// drop this file then.

#include <memory>
#include <string>
#include <utility>

#include "install/control.hpp"
#include "install/index.hpp"
#include "json.hpp"
#include "state.hpp"

namespace cv::app {

// Only the exact text "relay" picks the relay base; any other route gets the direct one. The
// client is the same for both.
std::pair<std::string, net::Client> api_context(Launcher& launcher) {
  const bool relay = launcher.settings.with([](const Settings& s) { return s.route == "relay"; });
  return {relay ? launcher.endpoints.relay_api : launcher.endpoints.api, launcher.client};
}

// The installer gets its own copy of the download client, while `control` stays shared with
// whoever else holds it.
std::shared_ptr<Installer> make_fetch_context(Launcher& launcher, const std::string& channel,
                                              std::shared_ptr<Control> control) {
  const auto root =
      launcher.settings.with([&](const Settings& s) { return std::filesystem::path(s.installDir) / channel; });
  return std::make_shared<Installer>(Installer{
      root, launcher.endpoints.cdn, std::make_shared<net::Client>(launcher.download_client), std::move(control)});
}

// A mode of "full" or "compat" is the player's choice and outranks the crash fallback: "full" with
// crashFallback set gives compat false and reason "manual", while "auto" with it set gives compat
// true and reason "crash". Without a recorded exit, lastExit is null.
json::Sorted system_snapshot(Launcher& launcher) {
  const Settings settings = launcher.settings.get();
  const bool manual = settings.graphicsMode == "full" || settings.graphicsMode == "compat";
  const bool compat = settings.graphicsMode == "compat" || (!manual && settings.crashFallback);
  const char* reason = manual ? "manual" : settings.crashFallback ? "crash" : "unknown";
  const auto last_exit = launcher.last_exit.get();
  return {{"graphics", {{"compat", compat}, {"mode", settings.graphicsMode}, {"reason", reason}}},
          {"lastExit", last_exit ? *last_exit : json::Sorted()},
          {"system", nullptr}};
}

}  // namespace cv::app
