/*
 * Fetches the launcher's remote data in one sequential pass and stores each part in the Launcher
 * as it becomes ready. The server probe and the channel-index race come first, and without a
 * winning build host the pass ends after setting the server status. The winner then leads to the
 * manifests, and a shared host order serves news and live events. HostHealth collects what each
 * request reveals about a host and shapes the later choices. Stop checks between stages keep
 * results of an interrupted stage from being stored.
 */
#include "tasks/refresh.hpp"

#include <algorithm>
#include <unordered_set>

#include "app.hpp"
#include "current_manifest.hpp"
#include "digest.hpp"
#include "env.hpp"
#include "fs.hpp"
#include "log.hpp"
#include "session_store.hpp"
#include "tasks/server_probe.hpp"
#include "text.hpp"
#include "url.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;

// Pauses before the second and the third channel-index race.
constexpr std::chrono::seconds kRaceRetryPauses[] = {1s, 2s};

bool is_cancelled(const Error& error) { return error.code() == "cancelled"; }

// An answer of a build host; the body only for a successful status, and only when it could be read whole.
struct Answer {
  int status = 0;
  std::optional<std::string> body;
};

// Fails only when no answer arrived.
Result<Answer> get_answer(const net::Client& client, const std::string& url, std::stop_token stop) {
  auto transfer = CV_TRY(client.start({.url = url, .stop = stop}));
  const auto headers = CV_TRY(transfer.wait_headers());
  if (headers != net::Outcome::ready) return fail("no answer from {}", url);
  Answer answer{transfer.status(), std::nullopt};
  if (answer.status >= 200 && answer.status <= 299) {
    // A failed read leaves the body empty but keeps the status, so callers have to test both.
    if (auto body = transfer.read_to_end(kDocumentCap)) answer.body = std::move(*body);
  }
  return answer;
}

bool is_error_status(int status) { return status >= 400 && status <= 599; }

// Goes by the end of the address, not by the server's headers. "A.PNG" gives image/png, while
// "a.png?v=2" ends in neither known suffix and gives image/jpeg.
std::string picture_type(std::string_view address) {
  const std::string lower = ascii_lower(address);
  if (lower.ends_with(".webp")) return "image/webp";
  if (lower.ends_with(".png")) return "image/png";
  return "image/jpeg";
}

struct News {
  std::vector<NewsItem> items;
  // The search stops at the host whose list it takes, so relative picture paths resolve against
  // the host that served the list.
  std::size_t host = 0;  // the host tried last; pictures are joined onto it
};

// Holds references to the launcher and the options, so it must not outlive the call that created
// it.
class Refresh {
 public:
  Refresh(Launcher& launcher, const RefreshOptions& options)
      : launcher_(launcher), options_(options), health_(options.health) {
    // Keeps the order of endpoints.cdn, so one host index is valid for both lists;
    // fetch_current_manifest is given the original list with the winner's index.
    for (const auto& host : launcher.endpoints.cdn) bases_.emplace_back(trim_trailing_slashes(host));
  }

  void run() {
    const auto ping = probe_server(server_address(), launcher_.client, options_.stop);
    auto won = race_with_retries();
    if (stopped()) return;
    // Online needs both an answering server and a won race, but the measured ping is stored even
    // if the race was lost.
    launcher_.server_status.set({.online = ping && won, .pingMs = ping});
    if (!won) return;
    auto& [winner, index] = *won;
    for (const auto& [channel, platforms] : index.channels) {
      const auto entry = platforms.find(std::string(platform()));
      // A channel without a build for this platform is passed over; a manifest already held for it
      // stays.
      if (entry == platforms.end()) continue;
      if (!refresh_manifest(channel, entry->second, winner)) return;
    }
    // Moved only after the loop, which still reads its channel entries.
    launcher_.channel_index.set(std::move(index));
    const auto order = health_.active_indices_from(bases_, winner);
    News news = fetch_news(order);
    if (stopped()) return;
    fetch_live(order);
    // Published last because the pictures may need several more requests, and the live events
    // should not wait for them.
    publish_news(news);
  }

 private:
  bool stopped() const { return options_.stop.stop_requested(); }

  std::string server_address() {
    return uses_relay_route(launcher_) ? launcher_.endpoints.relay_api : launcher_.endpoints.api;
  }

  std::vector<std::size_t> all_hosts() const {
    std::vector<std::size_t> all(bases_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  }

  std::optional<std::pair<std::size_t, ChannelIndex>> race(const std::vector<std::size_t>& candidates) {
    return race_channels_once(launcher_.client, bases_, candidates, health_,
                              {.stop = options_.stop, .background = options_.background});
  }

  std::optional<std::pair<std::size_t, ChannelIndex>> race_with_retries() {
    if (bases_.empty()) return std::nullopt;
    // The first race takes only hosts considered active. The later ones, after pauses of 1 s and 2
    // s, take all of them, so a host in cooldown gets another chance when the active ones failed.
    // That makes three races at most.
    auto won = race(health_.active_indices(bases_));
    for (const auto pause : kRaceRetryPauses) {
      if (won || stopped()) break;
      if (!options_.sleep(pause, options_.stop)) return std::nullopt;
      won = race(all_hosts());
    }
    return won;
  }

  // False when the refresh was stopped.
  bool refresh_manifest(const std::string& channel, const ChannelEntry& entry, std::size_t winner) {
    // Equal versions mean no download. The pointer is tested too, since an entry may hold null.
    const bool current = launcher_.manifests.with([&](const ManifestMap& held) {
      const auto it = held.find(channel);
      return it != held.end() && it->second && it->second->version == entry.version;
    });
    if (current) return true;
    auto manifest = fetch_current_manifest(launcher_.client, launcher_.endpoints.cdn, winner, channel, entry, health_,
                                           {.stop = options_.stop, .sleep = options_.sleep});
    if (!manifest) {
      if (is_cancelled(manifest.error())) return false;
      // The failure is noted beside the manifests and an older one stays usable.
      // remote_refresh_loop uses the shorter retry interval while this map has entries.
      launcher_.manifest_errors.with([&](auto& errors) { errors[channel] = manifest.error().render(); });
      return true;
    }
    // Puts a new object in place instead of changing the old one, so a task that copied the
    // previous pointer keeps a consistent manifest.
    launcher_.manifests.with(
        [&](ManifestMap& held) { held[channel] = std::make_shared<const Manifest>(std::move(*manifest)); });
    launcher_.manifest_errors.with([&](auto& errors) { errors.erase(channel); });
    return true;
  }

  // A document of a host. A host that answered is healthy; one that could not be reached or timed out cools down.
  std::optional<Answer> ask(std::size_t host, std::string_view document) {
    auto answer = get_answer(launcher_.client, join_segments(bases_[host], {document}), options_.stop);
    if (!answer) {
      // A name still being looked up or a failed proxy says nothing against the host.
      if (net::is_host_unreachable_error(answer.error())) health_.mark_unhealthy_for(bases_[host], net::kHostCooldown);
      return std::nullopt;
    }
    // Any status counts as an answer here: a 404 or 500 still shows that the host can be reached.
    health_.mark_healthy(bases_[host]);
    return std::move(*answer);
  }

  // The first non-empty list; the search goes on past hosts that fail, refuse or have none.
  News fetch_news(const std::vector<std::size_t>& order) {
    News news;
    for (const std::size_t host : order) {
      news.host = host;
      const auto answer = ask(host, "news.json");
      if (!answer) continue;
      if (is_error_status(answer->status) || !answer->body) continue;
      auto items = parse_news(*answer->body);
      if (items && !items->empty()) {
        news.items = std::move(*items);
        break;
      }
    }
    return news;
  }

  // A 404 anywhere empties the live events unless another host has them; no answer at all keeps the old ones.
  void fetch_live(const std::vector<std::size_t>& order) {
    // Empty means no host has settled the question yet. If the first host answers 404 and the
    // second has a valid document, the second wins; if the second is unreachable, the default
    // LiveInfo from the 404 is stored.
    std::optional<LiveInfo> candidate;
    for (const std::size_t host : order) {
      auto answer = ask(host, "live.json");
      if (!answer) continue;
      if (answer->status == 404) {
        if (!candidate) candidate.emplace();
        continue;
      }
      if (!answer->body) continue;
      if (auto live = LiveInfo::parse(*answer->body)) {
        candidate = std::move(*live);
        break;
      }
    }
    if (candidate && !stopped()) launcher_.live_info.set(std::move(*candidate));
  }

  // The picture as a data URL: the cached one while it is fresh, else fetched; the empty text when none came.
  std::string picture(const std::string& address) {
    // The cache is locked for the lookup only, not during the download, so two overlapping
    // refreshes may fetch the same picture and the later one overwrites the entry.
    auto cached = launcher_.image_cache.with([&](auto& cache) -> std::optional<std::string> {
      const auto it = cache.find(address);
      if (it == cache.end()) return std::nullopt;
      const auto now = options_.now();
      // Rounding down makes an age of 1799.9 s still fresh and 1800 s stale. An entry dated after
      // `now` counts as fresh, which spares the subtraction a negative age.
      const bool fresh = it->second.fetched > now ||
                         std::chrono::floor<std::chrono::seconds>(now - it->second.fetched) <= kPictureReuse;
      return fresh ? std::optional(it->second.data_url) : std::nullopt;
    });
    if (cached) return *cached;
    auto answer = get_answer(launcher_.client, address, options_.stop);
    // A failure is not cached, so the next refresh tries the picture again.
    if (!answer || !answer->body) return "";
    std::string data_url = fmt::format("data:{};base64,{}", picture_type(address), base64(*answer->body));
    launcher_.image_cache.with([&](auto& cache) { cache[address] = CachedImage{options_.now(), data_url}; });
    return data_url;
  }

  void publish_news(const News& news) {
    std::unordered_set<std::string> seen;
    std::vector<json::Sorted> items;
    const std::size_t shown = std::min(news.items.size(), kNewsShown);
    for (std::size_t i = 0; i < shown; ++i) {
      const NewsItem& item = news.items[i];
      std::string image;
      // An image path that cannot be joined leaves the item in the feed with an empty picture.
      if (const auto address = join_rel_to_base_dir(bases_[news.host], item.image)) {
        image = picture(*address);
        seen.insert(*address);
      }
      items.push_back(news_item_json(item, std::move(image)));
    }
    // A stop during the picture fetches leaves empty images behind, so the half-illustrated list
    // is dropped here.
    if (stopped()) return;
    // Drops pictures the shown items no longer use, which keeps the cache from growing as the news
    // changes.
    launcher_.image_cache.with(
        [&](auto& cache) { std::erase_if(cache, [&](const auto& entry) { return !seen.contains(entry.first); }); });
    launcher_.news_feed.with([&](NewsFeed& feed) {
      // The revision rises only when the items differ, pictures included, so a reader can tell
      // from the number alone whether to fetch the feed again.
      if (feed.items == items) return;
      feed.items = std::move(items);
      ++feed.rev;
    });
  }

  Launcher& launcher_;
  const RefreshOptions& options_;
  std::vector<std::string> bases_;  // the build hosts without trailing "/"
  net::HostHealth& health_;
};

}  // namespace

// The temporary lives until run() returns, so its reference to `options` stays valid even when the
// caller passed a temporary.
void refresh_remote(Launcher& launcher, const RefreshOptions& options) { Refresh(launcher, options).run(); }

// Takes the item by value so that its texts can be moved out; publish_news passes a copy and keeps
// its own list intact.
json::Sorted news_item_json(NewsItem item, std::string image) {
  return {
      {"id", std::move(item.id)},
      {"slug", std::move(item.slug)},
      {"kind", std::move(item.kind)},
      {"tag", std::move(item.tag)},
      {"tagEn", std::move(item.tagEn)},
      {"date", std::move(item.date)},
      {"dateIso", std::move(item.dateIso)},
      {"title", std::move(item.title)},
      {"titleEn", std::move(item.titleEn)},
      {"text", std::move(item.text)},
      {"textEn", std::move(item.textEn)},
      {"body", std::move(item.body)},
      {"bodyEn", std::move(item.bodyEn)},
      {"relatedVersion", std::move(item.relatedVersion)},
      {"url", std::move(item.url)},
      {"image", std::move(image)},
      {"startsIso", std::move(item.startsIso)},
  };
}

void refresh_remote_now(Launcher& launcher, std::stop_token stop) { refresh_remote(launcher, {.stop = stop}); }

}  // namespace cv::app
