#pragma once
// The remote refresh: one pass that brings the launcher's picture of the outside world up to date: whether the
// account server answers, the channel index, the current manifest of every channel for this platform, the live
// events and the news with their pictures as data URLs. Every failure is absorbed; each result is stored whole
// under its own part's lock, so overlapping refreshes never leave a part half-written (the last writer wins).

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "detached.hpp"
#include "json.hpp"
#include "net/clock.hpp"
#include "net/fetch.hpp"
#include "net/host_health.hpp"
#include "news.hpp"
#include "race.hpp"
#include "state.hpp"

namespace cv::app {

// The first items of news.json that reach the front end.
inline constexpr std::size_t kNewsShown = 5;
// A fetched picture is reused while its age in whole seconds is at most this.
inline constexpr std::chrono::seconds kPictureReuse{1799};

struct RefreshOptions {
  // Stopping abandons the refresh at its next wait; nothing of the unfinished stage is stored.
  std::stop_token stop{};
  // The pauses between channel-index races and between manifest attempts.
  net::Sleep sleep = net::sleep_for;
  net::HostHealth& health = net::HostHealth::global();
  // The clock that ages cached pictures.
  net::Now now = std::chrono::steady_clock::now;
  // Where probes that outlive a channel-index race are finished.
  Background background = run_joined;
};

void refresh_remote(Launcher& launcher, const RefreshOptions& options = {});

// One news item as the front end reads it: its 17 members in byte order of their names; `image` is the picture
// as a data URL or the empty text.
json::Sorted news_item_json(NewsItem item, std::string image);

}  // namespace cv::app
