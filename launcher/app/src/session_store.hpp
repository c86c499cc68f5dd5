#pragma once
// session.json and the request contexts the commands share: which API base and client to call, and the
// install folder and installer of one channel.

#include <memory>
#include <string>
#include <utility>

#include "install/folder.hpp"
#include "install/installer.hpp"
#include "state.hpp"

namespace cv::app {

// Writes session.json (mode 0600, flushed before it replaces the old one) while a session is held and the
// player wants to be remembered, and removes it otherwise. A failure is logged, never reported.
void save_session(Launcher& launcher);

// The session kept by an earlier run, or none when session.json is missing or unreadable (an invalid file is
// logged).
std::optional<Session> load_session(const std::filesystem::path& launcher_dir);

// The player chose the relay route ("relay", exactly).
bool uses_relay_route(Launcher& launcher);

// The account API base for the player's route and the client to call it with.
std::pair<std::string, net::Client> api_context(Launcher& launcher);

// The install folder of one channel: installDir/{channel}.
install::InstallFolder install_folder(Launcher& launcher, const std::string& channel);

// The installer of one channel for a run: its install folder, the build hosts, the download client and `control`.
std::shared_ptr<Installer> make_fetch_context(Launcher& launcher, const std::string& channel,
                                              std::shared_ptr<Control> control);

// The installed build of the current channel, or none.
std::optional<Manifest> installed_build(Launcher& launcher);

}  // namespace cv::app
