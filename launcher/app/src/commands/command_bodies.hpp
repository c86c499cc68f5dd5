#pragma once
// The bodies of the commands and the file each lives in; the table in commands.cpp names the page's command
// for each, decodes its arguments and answers for it.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app.hpp"
#include "commands/commands.hpp"

namespace cv::app {

// What the page shows and has seen (state_commands.cpp): get_state, mark_news_read, ack_legacy_cleanup_notice.
Answer get_state(App& app, Launcher& launcher, std::optional<std::uint64_t> news_rev);
Answer mark_news_read(Launcher& launcher, const std::string& id);
Answer ack_legacy_cleanup_notice(Launcher& launcher);

// Settings (settings_commands.cpp): set_settings, set_channel, pick_install_dir.
Answer set_settings(App& app, Launcher& launcher, const json::Sorted& patch);
Answer set_channel(Launcher& launcher, const std::string& channel);
// A folder on a drive that runs no program is refused with "noexec:{folder}" and not kept.
Answer pick_install_dir(App& app, Launcher& launcher);

// Tasks (task_commands.cpp): start_update, start_repair, pause, resume, cancel, check_server.
Answer start_install_task(App& app, const std::shared_ptr<Launcher>& launcher, bool repair);
Answer pause(App& app, Launcher& launcher);
Answer resume(App& app, Launcher& launcher);
Answer cancel(Launcher& launcher);
Answer check_server(App& app, Launcher& launcher, std::stop_token stop);

// Account (account_commands.cpp): login, register, logout.
Answer login(Launcher& launcher, const std::string& path, const std::string& name, const std::string& password,
             bool remember, std::stop_token stop);
Answer logout(Launcher& launcher, std::stop_token stop);

// The desktop outside the page (desktop_commands.cpp): open_site_url, restart_launcher.
Answer open_site_url(App& app, const std::string& path_or_url);
void restart_launcher(App& app);

// Elsewhere: play (play.hpp), send_report and report_preview (report_commands.hpp).

}  // namespace cv::app
