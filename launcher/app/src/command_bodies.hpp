#pragma once
// The bodies of the commands, grouped by what they act on; the dispatcher (commands.cpp) decodes their
// arguments and answers for them.

#include <optional>
#include <string>

#include "app.hpp"
#include "commands.hpp"

namespace cv::app {

// Channel, site, news and notice (commands.cpp).
Answer set_channel(Launcher& launcher, const std::string& channel);
Answer open_site_url(App& app, const std::string& path_or_url);
Answer mark_news_read(Launcher& launcher, const std::string& id);
Answer ack_legacy_cleanup_notice(Launcher& launcher);

// Settings and task control (settings_commands.cpp).
Answer set_settings(App& app, Launcher& launcher, const json::Sorted& patch);
Answer pick_install_dir(App& app, Launcher& launcher);
Answer pause(App& app, Launcher& launcher);
Answer resume(App& app, Launcher& launcher);
Answer cancel(Launcher& launcher);
void restart_launcher(App& app);

// Account (account.cpp).
Answer login(Launcher& launcher, const std::string& path, const std::string& name, const std::string& password,
             bool remember);
Answer logout(Launcher& launcher);

// Tasks (tasks.cpp).
Answer get_state(App& app, Launcher& launcher, std::optional<std::uint64_t> news_rev);
Answer start_install_task(App& app, const std::shared_ptr<Launcher>& launcher, bool repair);
Answer check_server(App& app, Launcher& launcher, std::stop_token stop);

}  // namespace cv::app
