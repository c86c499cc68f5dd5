/*
 * Builds the one JSON object that the page draws from, out of parts that each read a piece of the
 * launcher's state. state_json copies the settings and the channel index first and hands them to
 * the parts that need them, so the plan and the channel flags speak of the same channel. Planning
 * an install is the step that can fail; its error becomes the answer for the whole state.
 */
#include "commands/snapshot.hpp"

#include "install/plan.hpp"
#include "install/run.hpp"
#include "news.hpp"
#include "session_store.hpp"
#include "system.hpp"
#include "version.hpp"

namespace cv::app {
namespace {

// The entry for this platform, or null when the channel has none.
json::Sorted channel_value(const ChannelIndex& index, const char* channel) {
  const ChannelEntry* entry = index.entry(channel, platform());
  if (!entry) return nullptr;
  return {{"size", entry->size}, {"version", entry->version}};
}

// The plan shown while there is no manifest or no install folder.
const json::Sorted kNonePlan = {{"bytes", 0}, {"files", 0}, {"kind", "none"}, {"totalFiles", 0}};

// The channel's manifest from the last refresh, if it got one.
std::shared_ptr<const Manifest> channel_manifest(Launcher& launcher, const std::string& channel) {
  // get() hands out a map of its own, and the shared pointer returned keeps the manifest alive
  // after that map is gone.
  const ManifestMap manifests = launcher.manifests.get();
  const auto held = manifests.find(channel);
  return held == manifests.end() ? nullptr : held->second;
}

json::Sorted account_part(Launcher& launcher) {
  const auto session = launcher.session.get();
  // The name alone is passed on; the session's token stays out of the state.
  return {{"account", session ? json::Sorted{{"name", session->name}} : json::Sorted()}};
}

json::Sorted channel_part(const Settings& settings, const ChannelIndex& index, bool has_manifest) {
  // The two flags tell different gaps apart. An entry for this platform without a manifest sets
  // manifestError; a channel listing other platforms alone sets platformMissing. A channel that is
  // not listed, or is listed with no entries, sets neither.
  const auto listed = index.channels.find(settings.channel);
  const bool has_entry = listed != index.channels.end() && listed->second.contains(std::string(platform()));
  return {{"channel", settings.channel},
          {"platform", platform()},
          {"manifestError", has_entry && !has_manifest},
          {"platformMissing", listed != index.channels.end() && !listed->second.empty() && !has_entry},
          {"channels", {{"playtest", channel_value(index, "playtest")}, {"stable", channel_value(index, "stable")}}}};
}

// What installing the manifest would take; an exception from planning fails the whole state.
Result<json::Sorted> plan_value(App& app, const install::InstallFolder& folder, const Manifest& manifest) {
  // The lambda refers to the caller's folder and manifest, which is sound because get() below
  // waits for it to finish. An exception from planning comes out of that get().
  auto planned = app.runtime.run_blocking([&] { return install::plan_to_value(folder.plan(manifest)); });
  try {
    return planned.get();
  } catch (const std::exception& e) {
    return fail("install plan: {}", e.what());
  }
}

// What is installed in the channel folder, the plan towards the manifest, its notes and the free space.
Result<json::Sorted> install_part(App& app, Launcher& launcher, const Settings& settings,
                                  const std::shared_ptr<const Manifest>& manifest) {
  // Without an install folder the channel folder would be relative to wherever the process runs: nothing is
  // installed and nothing is planned.
  const auto folder =
      settings.installDir.empty() ? std::nullopt : std::optional(install_folder(launcher, settings.channel));
  const auto installed = folder ? folder->installed() : std::nullopt;
  json::Sorted plan = kNonePlan;
  if (manifest && folder) plan = CV_TRY(plan_value(app, *folder, *manifest));
  // Measured at the nearest existing folder, so an install folder not yet created still reports
  // the space where it would go. A failed query shows as 0.
  const std::uint64_t disk = install::free_space(nearest_existing_ancestor(settings.installDir)).value_or(0);
  return json::Sorted{
      {"installed",
       installed ? json::Sorted{{"channel", installed->channel}, {"version", installed->version}} : json::Sorted()},
      {"plan", std::move(plan)},
      {"notes", manifest ? notes_json(manifest->notes) : notes_json(Notes{})},
      {"disk", {{"freeBytes", disk}}}};
}

json::Sorted launcher_part(Launcher& launcher) {
  return {{"launcherVersion", kLauncherVersion},
          {"launcherUpdatedTo",
           launcher.launcher_updated_to ? json::Sorted(*launcher.launcher_updated_to) : json::Sorted()},
          {"legacyCleanup", legacy_cleanup::cleanup_status_json(launcher.cleanup_status.get())}};
}

json::Sorted activity_part(Launcher& launcher) {
  // "task" is null while no progress is held.
  const auto progress = launcher.last_progress.get();
  return {{"task", progress ? install::progress_to_value(*progress) : json::Sorted()},
          {"running", launcher.game_running.load()}};
}

// "news" only when the page's revision differs from the feed's.
json::Sorted news_part(Launcher& launcher, std::optional<std::uint64_t> news_rev) {
  json::Sorted part;
  // Revision and items are read in one access, so they belong together. A page at revision 7 gets
  // no "news" while the feed is at 7, and gets the items with newsRev 8 once it has moved on.
  part["newsRev"] = launcher.news_feed.with([&](const NewsFeed& feed) {
    if (!news_rev || *news_rev != feed.rev) part["news"] = feed.items;
    return feed.rev;
  });
  return part;
}

json::Sorted server_part(Launcher& launcher) {
  const ServerStatus server = launcher.server_status.get();
  return {{"server",
           {{"online", server.online}, {"pingMs", server.pingMs ? json::Sorted(*server.pingMs) : json::Sorted()}}}};
}

}  // namespace

std::filesystem::path nearest_existing_ancestor(const std::filesystem::path& path) {
  // With /a alone existing, /a/b/c is tried, then /a/b, then /a, which is returned. A relative
  // path with no existing part, or an empty one, ends in ".".
  for (std::filesystem::path current = path;; current = current.parent_path()) {
    // With an error_code the check does not throw; a folder that cannot be looked up counts as
    // missing and the search goes on upwards.
    std::error_code ec;
    if (!current.empty() && std::filesystem::exists(current, ec)) return current;
    // The root is its own parent, so without the second test a root that cannot be looked up would
    // loop for ever.
    if (!current.has_parent_path() || current.parent_path() == current) return ".";
  }
}

Result<json::Sorted> state_json(App& app, Launcher& launcher, std::optional<std::uint64_t> news_rev) {
  const Settings settings = launcher.settings.get();
  const ChannelIndex index = launcher.channel_index.get();
  const auto manifest = channel_manifest(launcher, settings.channel);
  // Comes first because it can fail, and its object is the base the rest is added to. update()
  // replaces whole top-level members, so a later part wins if two use the same key.
  json::Sorted state = CV_TRY(install_part(app, launcher, settings, manifest));
  state.update(channel_part(settings, index, manifest != nullptr));
  state.update(account_part(launcher));
  state["settings"] = settings_page_json(settings);
  state.update(launcher_part(launcher));
  state.update(activity_part(launcher));
  state.update(news_part(launcher, news_rev));
  state["live"] = launcher.live_info.with([](const LiveInfo& live) { return live_info_json(live); });
  state.update(server_part(launcher));
  state.update(system_snapshot(launcher));
  return state;
}

}  // namespace cv::app
