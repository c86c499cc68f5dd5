#include "commands/snapshot.hpp"

#include "install/plan.hpp"
#include "install/run.hpp"
#include "news.hpp"
#include "session_store.hpp"
#include "system.hpp"
#include "version.hpp"

namespace cv::app {
namespace {

json::Sorted channel_value(const ChannelIndex& index, const char* channel) {
  const ChannelEntry* entry = index.entry(channel, platform());
  if (!entry) return nullptr;
  return {{"size", entry->size}, {"version", entry->version}};
}

const json::Sorted kNonePlan = {{"bytes", 0}, {"files", 0}, {"kind", "none"}, {"totalFiles", 0}};

}  // namespace

std::filesystem::path nearest_existing_ancestor(const std::filesystem::path& path) {
  for (std::filesystem::path current = path;; current = current.parent_path()) {
    std::error_code ec;
    if (!current.empty() && std::filesystem::exists(current, ec)) return current;
    if (!current.has_parent_path() || current.parent_path() == current) return ".";
  }
}

Result<json::Sorted> state_json(App& app, Launcher& launcher, std::optional<std::uint64_t> news_rev) {
  const Settings settings = launcher.settings.get();
  const ChannelIndex index = launcher.channel_index.get();
  const ManifestMap manifests = launcher.manifests.get();
  const ServerStatus server = launcher.server_status.get();

  // Without an install folder the channel folder would be relative to wherever the process runs: nothing is
  // installed and nothing is planned.
  const auto installer = settings.installDir.empty()
                             ? nullptr
                             : make_fetch_context(launcher, settings.channel, std::make_shared<Control>());
  const auto installed = installer ? installer->installed() : std::nullopt;
  const auto held = manifests.find(settings.channel);
  const std::shared_ptr<const Manifest> manifest = held == manifests.end() ? nullptr : held->second;
  json::Sorted plan = kNonePlan;
  if (manifest && installer) {
    auto planned = app.runtime.run_blocking([&] { return install::plan_to_value(installer->plan(*manifest)); });
    try {
      plan = planned.get();
    } catch (const std::exception& e) {
      return fail("install plan: {}", e.what());
    }
  }
  const json::Sorted notes = manifest ? notes_json(manifest->notes) : notes_json(Notes{});
  const std::uint64_t disk = install::free_space(nearest_existing_ancestor(settings.installDir)).value_or(0);
  json::Sorted system = system_snapshot(launcher);

  std::optional<std::vector<json::Sorted>> news;
  const std::uint64_t rev = launcher.news_feed.with([&](const NewsFeed& feed) {
    if (!news_rev || *news_rev != feed.rev) news = feed.items;
    return feed.rev;
  });
  const auto session = launcher.session.get();

  const auto listed = index.channels.find(settings.channel);
  const bool has_entry = listed != index.channels.end() && listed->second.contains(std::string(platform()));
  json::Sorted state;
  state["account"] = session ? json::Sorted{{"name", session->name}} : json::Sorted();
  state["channel"] = settings.channel;
  state["platform"] = platform();
  state["manifestError"] = has_entry && !manifest;
  state["platformMissing"] = listed != index.channels.end() && !listed->second.empty() && !has_entry;
  state["channels"] = {{"playtest", channel_value(index, "playtest")}, {"stable", channel_value(index, "stable")}};
  state["installed"] =
      installed ? json::Sorted{{"channel", installed->channel}, {"version", installed->version}} : json::Sorted();
  state["plan"] = std::move(plan);
  state["settings"] = settings_page_json(settings);
  state["disk"] = {{"freeBytes", disk}};
  state["launcherVersion"] = kLauncherVersion;
  state["launcherUpdatedTo"] =
      launcher.launcher_updated_to ? json::Sorted(*launcher.launcher_updated_to) : json::Sorted();
  state["legacyCleanup"] = legacy_cleanup::cleanup_status_json(launcher.cleanup_status.get());
  const auto progress = launcher.last_progress.get();
  state["task"] = progress ? install::progress_to_value(*progress) : json::Sorted();
  state["running"] = launcher.game_running.load();
  state["newsRev"] = rev;
  state["notes"] = notes;
  state["live"] = launcher.live_info.with([](const LiveInfo& live) { return live_info_json(live); });
  state["server"] = {{"online", server.online},
                     {"pingMs", server.pingMs ? json::Sorted(*server.pingMs) : json::Sorted()}};
  state["system"] = std::move(system["system"]);
  state["graphics"] = std::move(system["graphics"]);
  state["lastExit"] = std::move(system["lastExit"]);
  if (news) state["news"] = std::move(*news);
  return state;
}

}  // namespace cv::app
