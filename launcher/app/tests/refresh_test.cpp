/*
 * Checks one refresh of the launcher's remote data, from the channel list and manifests to news,
 * live events and the server status, and then the connection probe alone. Local hosts serve a
 * generated folder, and a test overrides single paths to make a host fail, stall or disagree.
 * After refresh_remote returns, the tests read the launcher's stored values, the hosts' request
 * counts, the recorded sleeps and the log. Time has two sources: a manual clock for network
 * limits, and now_ for the age of pictures. A test must wait until a request or look-up is under
 * way before it moves the manual clock.
 */
#include "tasks/refresh.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "build_hosts.hpp"
#include "clock.hpp"
#include "digest.hpp"
#include "held_names.hpp"
#include "log_capture.hpp"
#include "minisign_tool.hpp"
#include "net/tls.hpp"
#include "ports.hpp"
#include "root_host.hpp"
#include "tasks/server_probe.hpp"
#include "testkit.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using testkit::Reply;
using testkit::RootHost;

const std::string kStableZst = "/stable/linux-x86_64/current.json.zst";
const std::string kStablePlain = "/stable/linux-x86_64/current.json";

class Refresh : public ::testing::Test {
 protected:
  // One generated document root for the suite: stable and playtest for this platform, six news items (five
  // with pictures), live events.
  static void SetUpTestSuite() {
    root_ = std::make_unique<testkit::TempDir>();
    testkit::run_genbuild(root_->path(),
                          "--size 300K --channel stable --channel playtest --platform linux-x86_64 --threads 2");
  }
  static void TearDownTestSuite() { root_.reset(); }
  static const std::filesystem::path& root() { return root_->path(); }
  static std::string file(const std::string& rel) { return testkit::read_text(root() / rel); }
  static std::vector<NewsItem> root_news() { return *parse_news(file("news.json")); }
  static std::string png(const std::string& rel) { return "data:image/png;base64," + cv::base64(file(rel)); }

  std::unique_ptr<Launcher> make_launcher(std::vector<std::string> cdn, std::string api = testkit::refused_base()) {
    // Stall limits pass only when the test moves the clock.
    auto client = *net::Client::make({.tls = *net::tls_config(), .clock = clock_});
    // The API address is also used for the relay, so a test that needs the two to differ sets the
    // endpoints afterwards.
    return std::make_unique<Launcher>(net::Endpoints{api, std::move(cdn), api, "relay.example"}, client, client,
                                      dir_.path(), Settings::fresh());
  }
  void refresh(Launcher& launcher) { refresh_remote(launcher, options_); }
  std::string manifest_url(const RootHost& host) const { return host.base() + kStablePlain; }

  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>();
  testkit::ClearedSetting platform_{"PLATFORM"};
  testkit::LogCapture log_;
  testkit::TempDir dir_;
  net::HostHealth health_;
  // The refresh reads this through options_.now, apart from clock_, so pictures can be aged
  // without touching a network limit.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::vector<std::chrono::nanoseconds> sleeps_;
  // Background jobs are joined when this list is destroyed. It is declared after the clock, the
  // log and the host health, so the jobs end before any of those go away.
  std::vector<std::jthread> drains_;
  // The callbacks point to this fixture, so options_ comes last, after everything they use. The
  // sleep only notes the delay and returns true, which lets the retries go on without waiting.
  RefreshOptions options_{
      .sleep =
          [this](std::chrono::nanoseconds delay, std::stop_token) {
            sleeps_.push_back(delay);
            return true;
          },
      .health = health_,
      .now = [this] { return now_; },
      .background = [this](std::function<void()> job) { drains_.emplace_back(std::move(job)); },
  };

 private:
  static inline std::unique_ptr<testkit::TempDir> root_;
};

TEST_F(Refresh, FillsEveryPartAndRepeatsWithoutNeedlessRequests) {
  RootHost a(root()), b(root());
  // The second base has a trailing slash on purpose, since configured addresses may come either
  // way.
  auto launcher = make_launcher({a.base(), b.base() + "/"}, a.base());
  refresh(*launcher);

  const ServerStatus status = launcher->server_status.get();
  EXPECT_TRUE(status.online);
  ASSERT_TRUE(status.pingMs);
  EXPECT_GE(*status.pingMs, 1u);
  EXPECT_EQ(launcher->channel_index.get(), *ChannelIndex::parse(file("channels.json")));
  const ManifestMap manifests = launcher->manifests.get();
  ASSERT_EQ(manifests.size(), 2u);
  for (const std::string channel : {"stable", "playtest"})
    EXPECT_EQ(*manifests.at(channel), *Manifest::parse(file(channel + "/linux-x86_64/current.json")));
  EXPECT_TRUE(launcher->manifest_errors.get().empty());
  EXPECT_EQ(a.count(kStableZst), 1);  // equal indexes: the first host wins and serves the compressed form
  EXPECT_EQ(a.count(kStablePlain), 0);
  EXPECT_EQ(launcher->live_info.get(), *LiveInfo::parse(file("live.json")));

  const auto items = root_news();
  ASSERT_EQ(items.size(), 6u);  // the sixth is not shown
  const NewsFeed feed = launcher->news_feed.get();
  EXPECT_EQ(feed.rev, 1u);
  // Only kNewsShown of the six items are kept, and each carries its picture inside it as a data
  // URL.
  ASSERT_EQ(feed.items.size(), kNewsShown);
  for (std::size_t i = 0; i < kNewsShown; ++i) {
    EXPECT_EQ(feed.items[i], news_item_json(items[i], png(items[i].image)));
    EXPECT_EQ(a.count("/" + items[i].image), 1);
  }
  EXPECT_TRUE(log_.lines().empty());

  // Unchanged builds and news: no manifest and no picture again, the same revision.
  now_ += kPictureReuse;
  // The pictures are now exactly kPictureReuse old, which still counts as reusable. The extra
  // second further down takes them over the limit.
  refresh(*launcher);
  EXPECT_EQ(a.count(kStableZst), 1);
  EXPECT_EQ(a.count("/" + items[0].image), 1);
  EXPECT_EQ(launcher->news_feed.get().rev, 1u);
  // The map holds shared pointers, so this shows that the same manifest object stayed in place and
  // not merely an equal one.
  EXPECT_EQ(manifests.at("stable"), launcher->manifests.get().at("stable"));

  // A picture older than half an hour is fetched again.
  now_ += 1s;
  refresh(*launcher);
  EXPECT_EQ(a.count("/" + items[0].image), 2);
  // The pictures were fetched again but came out the same, and the revision rises only when the
  // shown list changes.
  EXPECT_EQ(launcher->news_feed.get().rev, 1u);
  EXPECT_EQ(launcher->image_cache.get().size(), 5u);
  EXPECT_TRUE(drains_.empty());
}

TEST_F(Refresh, ServerProbeFollowsTheRouteExactly) {
  RootHost a(root());
  const std::string refused = testkit::refused_base();
  struct Case {
    std::string route, api, relay_api;
    bool online;
  };
  // Only the exact text "relay" selects the relay address. "Relay" and "relay " both go to the
  // direct one, which is online for the first and refused for the second.
  const Case cases[] = {
      {"relay", refused, a.base(), true},  {"Relay", a.base(), refused, true},   {"relay ", refused, a.base(), false},
      {"direct", a.base(), refused, true}, {"direct", refused, a.base(), false},
  };
  for (const Case& c : cases) {
    auto launcher = make_launcher({a.base()});
    launcher->endpoints.api = c.api;
    launcher->endpoints.relay_api = c.relay_api;
    launcher->settings.with([&](Settings& s) { s.route = c.route; });
    refresh(*launcher);
    const ServerStatus status = launcher->server_status.get();
    EXPECT_EQ(status.online, c.online) << c.route;
    EXPECT_EQ(status.pingMs.has_value(), c.online) << c.route;
  }
}

// An account server whose name is answered after the probe's 3 s is up at the first refresh, as by its address.
TEST_F(Refresh, AServerWhoseNameIsAnsweredLateIsUpAtTheFirstRefresh) {
  RootHost a(root()), api(root());
  const auto names = testkit::HeldNames::make();
  const auto client = *net::Client::make({.tls = *net::tls_config(),
                                          .clock = clock_,
                                          .resolver = net::Resolver(testkit::HeldNames::lookup(names), clock_)});
  // Keeps the port of the local host and replaces only its address by a name, so the connection
  // has to wait for the held look-up.
  const std::string by_name = "https://api.moltrix.test" + api.base().substr(api.base().rfind(':'));
  Launcher launcher(net::Endpoints{by_name, {a.base()}, by_name, "relay.example"}, client, client, dir_.path(),
                    Settings::fresh());
  auto refreshed = std::async(std::launch::async, [&] { refresh(launcher); });
  // The clock may move only after the look-up has begun; otherwise the 4.5 s would pass before
  // anything was waiting.
  ASSERT_TRUE(names->asked(1));
  clock_->advance(4500ms);
  names->answer(std::vector<std::string>{"127.0.0.1"});
  refreshed.get();
  const ServerStatus status = launcher.server_status.get();
  EXPECT_TRUE(status.online);
  EXPECT_EQ(status.pingMs, 1u);  // the connection alone
  EXPECT_FALSE(launcher.manifests.get().empty());
}

TEST_F(Refresh, NoBuildHostAnsweringTouchesOnlyTheServerStatus) {
  RootHost api(root());
  const std::string refused = testkit::refused_base();
  auto launcher = make_launcher({refused}, api.base());
  launcher->live_info.set(*LiveInfo::parse(file("live.json")));
  refresh(*launcher);
  const ServerStatus status = launcher->server_status.get();
  // Being online takes more than a server that answers: without a channel list from a build host
  // the status stays offline, though the ping is kept.
  EXPECT_FALSE(status.online);
  EXPECT_TRUE(status.pingMs);  // the server itself answered
  // Two pauses mean three tries for the channel list, which matches the three log lines counted
  // below. No further sleep follows, because nothing else is fetched without that list.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_TRUE(launcher->channel_index.get().channels.empty());
  EXPECT_TRUE(launcher->manifests.get().empty());
  EXPECT_TRUE(launcher->manifest_errors.get().empty());
  EXPECT_EQ(launcher->news_feed.get().rev, 0u);
  EXPECT_EQ(launcher->live_info.get(), *LiveInfo::parse(file("live.json")));
  const auto lines = log_.lines();
  EXPECT_EQ(std::ranges::count_if(
                lines,
                [&](const std::string& line) { return line.starts_with("launcher: " + refused + "/channels.json: "); }),
            3);
}

TEST_F(Refresh, ManifestAttemptsPerHost) {
  struct Case {
    int hosts;
    std::vector<int> attempts;  // per host, for each of the two forms
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  // A single host gets five tries per form with doubling pauses: 1, 2, 4 and 8 s, once for the
  // compressed and once for the plain one. With three hosts the two healthy ones get two tries per
  // form and one pause of 1 s between them, four pauses in all. The host that is cooling down gets
  // a single try and so no pause.
  const Case cases[] = {
      {1, {5}, {1s, 2s, 4s, 8s, 1s, 2s, 4s, 8s}}, {3, {2, 2, 1}, {1s, 1s, 1s, 1s}},  // the third host is cooling down
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<RootHost>> hosts;
    std::vector<std::string> bases;
    for (int i = 0; i < c.hosts; ++i) {
      hosts.push_back(std::make_unique<RootHost>(root()));
      hosts.back()->answer(kStableZst, {.status = 500});
      hosts.back()->answer(kStablePlain, {.status = 500});
      bases.push_back(hosts.back()->base());
    }
    // Must come before the refresh, which chooses the number of tries from the health it finds.
    if (c.hosts == 3) health_.mark_unhealthy_for(bases[2], 300s);
    sleeps_.clear();
    auto launcher = make_launcher(bases);
    refresh(*launcher);
    for (int i = 0; i < c.hosts; ++i) {
      EXPECT_EQ(hosts[i]->count(kStableZst), c.attempts[i]) << c.hosts << " hosts, host " << i;
      EXPECT_EQ(hosts[i]->count(kStablePlain), c.attempts[i]) << c.hosts << " hosts, host " << i;
    }
    EXPECT_EQ(sleeps_, c.sleeps);
    const std::string last_url = hosts.back()->base() + kStablePlain;
    const std::string error = fmt::format("get {}: http-500", last_url);
    // Every host failed, but only the error of the last one is kept for the channel; the others
    // appear in the log alone.
    EXPECT_EQ(launcher->manifest_errors.get(), (std::unordered_map<std::string, std::string>{{"stable", error}}));
    // A channel that fails does not hold back the others.
    EXPECT_TRUE(launcher->manifests.get().contains("playtest"));
    EXPECT_TRUE(log_.contains(
        fmt::format("launcher: {}.zst: get {}.zst: http-500; the plain manifest next", last_url, last_url)));
    EXPECT_TRUE(log_.contains(fmt::format("launcher: manifest stable from {}: {}", bases.back(), error)));
    EXPECT_TRUE(log_.contains(fmt::format("launcher: manifest stable: {}", error)));
  }
}

TEST_F(Refresh, HeldCurrentManifestIsKeptWithItsErrorAndNothingIsFetched) {
  RootHost a(root());
  auto launcher = make_launcher({a.base()});
  Manifest held = *Manifest::parse(file("stable/linux-x86_64/current.json"));
  held.exe = "another-exe";  // what the host has now differs, but the version is the same
  auto pointer = std::make_shared<const Manifest>(held);
  launcher->manifests.with([&](ManifestMap& m) { m["stable"] = pointer; });
  launcher->manifest_errors.with([](auto& e) { e["stable"] = "earlier failure"; });
  refresh(*launcher);
  // Compares the pointer, so even an equal manifest fetched again would fail this check.
  EXPECT_EQ(launcher->manifests.get().at("stable"), pointer);
  // No fetch was tried, so there is nothing that could clear or replace the old error.
  EXPECT_EQ(launcher->manifest_errors.get().at("stable"), "earlier failure");
  EXPECT_EQ(a.count(kStableZst) + a.count(kStablePlain), 0);
  EXPECT_TRUE(launcher->manifests.get().contains("playtest"));
}

TEST_F(Refresh, ChannelWithoutThisPlatformIsPassedOver) {
  testkit::ScopedEnv other_platform("MOLTRIX_PLATFORM", "macos-universal");
  RootHost a(root());
  auto launcher = make_launcher({a.base()});
  refresh(*launcher);
  EXPECT_TRUE(launcher->manifests.get().empty());
  // Having no build for this platform is not a failure, so it leaves no error behind.
  EXPECT_TRUE(launcher->manifest_errors.get().empty());
  EXPECT_EQ(launcher->channel_index.get(), *ChannelIndex::parse(file("channels.json")));
  EXPECT_EQ(a.count(kStableZst), 0);
}

TEST_F(Refresh, CompressedManifestThatFailsFallsBackToThePlainOne) {
  struct Case {
    Reply zst;
    std::string logged;  // empty: nothing logged
  };
  // A 404 is silent, as a host may simply not have the compressed form. The second body cannot be
  // decompressed. The third decompresses well but belongs to the other channel, so only the hash
  // from channels.json tells it apart. All three end with the plain manifest.
  const Case cases[] = {
      {{.status = 404}, ""},
      {{.body = "not zstd"}, ".zst: zstd"},
      {{.body = testkit::read_text(root() / "playtest/linux-x86_64/current.json.zst")},
       ".zst: manifest hash does not match channels.json; the plain manifest next"},
  };
  for (const Case& c : cases) {
    RootHost a(root());
    a.answer(kStableZst, c.zst);
    // A capture of its own for each case, so a line from an earlier case cannot satisfy or spoil
    // the check.
    testkit::LogCapture log;
    auto launcher = make_launcher({a.base()});
    refresh(*launcher);
    EXPECT_EQ(*launcher->manifests.get().at("stable"), *Manifest::parse(file("stable/linux-x86_64/current.json")));
    EXPECT_EQ(a.count(kStablePlain), 1);
    if (c.logged.empty())
      EXPECT_FALSE(log.contains(".zst")) << c.zst.status;
    else
      EXPECT_TRUE(log.contains("launcher: " + manifest_url(a) + c.logged)) << testing::PrintToString(log.lines());
  }
}

TEST_F(Refresh, UnreachableHostGetsNoPlainTryAndTheNextHostServes) {
  RootHost a(root()), b(root());
  auto gate = std::make_shared<testkit::Gate>();
  a.answer(kStableZst, {.hold = gate});  // never answers: the host stalls
  // Host a is configured with a trailing slash, while its health is asked for without one below,
  // so both spellings must mean the same host.
  auto launcher = make_launcher({a.base() + "/", b.base()});
  std::jthread run([&] { refresh(*launcher); });
  // Requests go one at a time, so the clock moves only while host a holds them; b answers on a still clock. It
  // stands still between the two attempts, so the second one's limit runs only once host a holds it.
  ASSERT_TRUE(gate->wait_reached());
  clock_->advance_until([&] { return log_.contains(fmt::format("get {}.zst attempt 1: stall", manifest_url(a))); });
  // The second attempt must have reached the host before the clock moves on, or its stall limit
  // could not run out.
  ASSERT_TRUE(gate->wait_reached(2));
  clock_->advance_until([&] { return health_.is_cooled_down(a.base()); });
  run.join();
  EXPECT_EQ(a.count(kStableZst), 2);
  // A stall says that the host is unreachable, so its plain form is not worth a try. This differs
  // from an HTTP error, after which the same host is asked for the plain manifest.
  EXPECT_EQ(a.count(kStablePlain), 0);
  EXPECT_EQ(b.count(kStableZst), 1);
  EXPECT_EQ(*launcher->manifests.get().at("stable"), *Manifest::parse(file("stable/linux-x86_64/current.json")));
  EXPECT_TRUE(launcher->manifest_errors.get().empty());
  EXPECT_TRUE(health_.is_cooled_down(a.base()));
  const std::string url = manifest_url(a) + ".zst";
  // The host as configured, its trailing slash included.
  EXPECT_TRUE(log_.contains(fmt::format("launcher: manifest stable from {}/: {}: get {}: stall", a.base(), url, url)));
}

TEST_F(Refresh, StoppedRefreshStoresNothingMoreAndLogsNoFailure) {
  RootHost a(root());
  auto gate = std::make_shared<testkit::Gate>();
  a.answer(kStableZst, {.hold = gate});
  auto launcher = make_launcher({a.base()});
  std::stop_source stop;
  options_.stop = stop.get_token();
  std::jthread run([&] { refresh(*launcher); });
  // The stop comes while the host holds the request, so it has to interrupt a transfer that is
  // under way.
  ASSERT_TRUE(gate->wait_reached());
  stop.request_stop();
  run.join();
  EXPECT_TRUE(launcher->manifests.get().contains("playtest"));  // stored before the stop
  EXPECT_FALSE(launcher->manifests.get().contains("stable"));
  EXPECT_TRUE(launcher->manifest_errors.get().empty());
  // The list was read, since the manifests depend on it, but it is stored only after them, so a
  // stop in between leaves the old one.
  EXPECT_TRUE(launcher->channel_index.get().channels.empty());
  EXPECT_EQ(launcher->news_feed.get().rev, 0u);
  EXPECT_FALSE(log_.contains("launcher: manifest"));
  // A request ended by the stop says nothing about the host and must not count against it.
  EXPECT_FALSE(health_.is_cooled_down(a.base()));
}

TEST_F(Refresh, NewsComeFromTheFirstHostWithAListAndTheirPicturesFromThatHost) {
  RootHost a(root()), b(root());
  // An empty array, even one padded with spaces, counts as no news, so the next host is asked.
  a.answer("/news.json", {.body = " [ ] "});
  auto launcher = make_launcher({a.base(), b.base()});
  refresh(*launcher);
  const auto items = root_news();
  const NewsFeed feed = launcher->news_feed.get();
  ASSERT_EQ(feed.items.size(), kNewsShown);
  for (std::size_t i = 0; i < kNewsShown; ++i) {
    EXPECT_EQ(feed.items[i]["image"], png(items[i].image));
    EXPECT_EQ(a.count("/" + items[i].image), 0);
    EXPECT_EQ(b.count("/" + items[i].image), 1);
  }

  // No host has news any more: the list empties under a new revision, and the cache with it.
  a.answer("/news.json", {.status = 404});
  // Text after the closing bracket makes the whole document invalid, so the item in it is not
  // used.
  b.answer("/news.json", {.body = "[{\"id\":\"x\"}] trailing"});
  refresh(*launcher);
  EXPECT_EQ(launcher->news_feed.get().rev, 2u);
  EXPECT_TRUE(launcher->news_feed.get().items.empty());
  EXPECT_TRUE(launcher->image_cache.get().empty());
}

TEST_F(Refresh, FiveItemsAtMostAndUnsafePicturePathsAreNeverRequested) {
  RootHost a(root());
  // Seven entries, of which only the first five count. The second is a full address and the third
  // starts with a slash; both are refused. The last two have good paths but lie past the limit.
  const std::vector<std::string> images = {"news/season-two.png", "https://elsewhere.example/x.png",
                                           "/news/squads.png",    "news/UPPER.PNG",
                                           "news/x.png?v=1",      "news/night-cup.png",
                                           "news/maintenance.png"};
  json::Sorted doc = json::Sorted::array();
  for (std::size_t i = 0; i < images.size(); ++i) doc.push_back({{"id", std::to_string(i)}, {"image", images[i]}});
  a.answer("/news.json", {.body = doc.dump()});
  a.answer("/news/UPPER.PNG", {.body = "upper"});
  // The question mark and the equals sign are sent as %3F and %3D, so the path names a file and
  // does not become a query.
  a.answer("/news/x.png%3Fv%3D1", {.body = "query"});
  auto launcher = make_launcher({a.base()});
  refresh(*launcher);
  const NewsFeed feed = launcher->news_feed.get();
  ASSERT_EQ(feed.items.size(), 5u);
  // Refused paths give an empty image and the item stays. The type follows the ending whatever its
  // case, so .PNG is a PNG, while the ending "png?v=1" is not recognised and falls to JPEG.
  const std::vector<std::string> expected = {png("news/season-two.png"), "", "",
                                             "data:image/png;base64," + cv::base64("upper"),
                                             "data:image/jpeg;base64," + cv::base64("query")};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(feed.items[i]["image"], expected[i]) << i;
  EXPECT_EQ(a.count("/x.png") + a.count("/news/squads.png"), 0);
  EXPECT_EQ(a.count("/news/night-cup.png") + a.count("/news/maintenance.png"), 0);
  // Only the three pictures that were really fetched are cached.
  EXPECT_EQ(launcher->image_cache.get().size(), 3u);

  // A picture that cannot be had leaves the item without one.
  a.answer("/news.json", {.body = R"([{"id":"0","image":"news/none.png"}])"});
  refresh(*launcher);
  EXPECT_EQ(launcher->news_feed.get().items.at(0)["image"], "");
  // The cache follows the current list, so pictures that no item uses any more are dropped.
  EXPECT_TRUE(launcher->image_cache.get().empty());
}

TEST_F(Refresh, LiveNotFoundEmptiesTheLiveEventsWhileFailuresKeepThem) {
  const LiveInfo held = *LiveInfo::parse(file("live.json"));
  const LiveInfo other = *LiveInfo::parse(R"({"seasons":[{"id":"s9","number":9}]})");
  struct Case {
    Reply first, second;
    LiveInfo expected;
  };
  // Two 404 answers mean that there are no live events, so the held ones are cleared. A 404
  // followed by a good answer takes that answer. Server errors, a body cut after 10 bytes and
  // valid JSON of the wrong shape are failures, and the held events stay.
  const Case cases[] = {
      {{.status = 404}, {.status = 404}, LiveInfo{}},
      {{.status = 404}, {.body = R"({"seasons":[{"id":"s9","number":9}]})"}, other},
      {{.status = 500}, {.body = testkit::read_text(root() / "live.json"), .cut_after = 10}, held},
      {{.status = 503}, {.body = "[1]"}, held},
  };
  for (const Case& c : cases) {
    RootHost a(root()), b(root());
    a.answer("/live.json", c.first);
    b.answer("/live.json", c.second);
    auto launcher = make_launcher({a.base(), b.base()});
    launcher->live_info.set(held);
    refresh(*launcher);
    EXPECT_EQ(launcher->live_info.get(), c.expected) << c.first.status << " " << c.second.body;
  }
}

TEST(NewsItemJson, AllSeventeenMembersInNameOrder) {
  NewsItem item;
  item.id = "n1";
  item.title = "Заголовок";
  item.bodyEn = {"one", "two"};
  item.image = "news/ignored.png";
  // The picture comes from the second argument. item.image is only a path and must not appear in
  // the result, which has an empty image here.
  const json::Sorted value = news_item_json(item, "");
  EXPECT_EQ(json::to_text(value),
            R"({"body":[],"bodyEn":["one","two"],"date":"","dateIso":"","id":"n1","image":"","kind":"",)"
            R"("relatedVersion":"","slug":"","startsIso":"","tag":"","tagEn":"","text":"","textEn":"",)"
            R"("title":"Заголовок","titleEn":"","url":""})");
  EXPECT_EQ(news_item_json(item, "data:image/png;base64,AA==")["image"], "data:image/png;base64,AA==");
}

TEST(ServerProbe, TargetFromTheAddress) {
  const std::pair<std::string, std::optional<ProbeTarget>> cases[] = {
      {"https://api.example", ProbeTarget{"api.example", 443}},
      {"https://api.example:8092/v1", ProbeTarget{"api.example", 8092}},
      {"HTTPS://API.example", ProbeTarget{"API.example", 443}},
      {"http://10.0.0.1", ProbeTarget{"10.0.0.1", 80}},
      {"ws://h", ProbeTarget{"h", 80}},
      {"wss://h", ProbeTarget{"h", 443}},
      {"ftp://h", ProbeTarget{"h", 21}},
      {"https://[::1]:9", ProbeTarget{"::1", 9}},
      {"gopher://h:70", ProbeTarget{"h", 70}},
      {"gopher://h", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(probe_target(address), expected) << address;
}

TEST(ServerProbe, PingIsWholeMillisecondsAndAtLeastOne) {
  // Fractions are cut off, so 2999 us gives 2. Results below one, negative times included, become
  // 1, and a year of about 31.5 billion ms is held at the largest 32-bit value.
  EXPECT_EQ(ping_ms(300us), 1u);
  EXPECT_EQ(ping_ms(-5ms), 1u);
  EXPECT_EQ(ping_ms(2999us), 2u);
  EXPECT_EQ(ping_ms(std::chrono::hours(24 * 365)), UINT32_MAX);
}

TEST(ServerProbe, ConnectsOrNot) {
  testkit::HttpsServer server;
  const auto client = *net::client();
  const auto ping = probe_server(server.url(""), client);
  ASSERT_TRUE(ping);
  EXPECT_GE(*ping, 1u);
  EXPECT_TRUE(server.requests().empty());  // a bare connection, no request
  EXPECT_FALSE(probe_server(testkit::refused_base(), client));
  // An unknown scheme without a port has no target, so there is nothing to connect to.
  EXPECT_FALSE(probe_server("unknown://127.0.0.1", client));
}

// The probe finds the server's name as the client's requests do: it waits on the running look-up, however long,
// and then takes the kept answer; the ping measures the connection alone. A hung look-up ends at its own limit, a
// stop at once.
TEST(ServerProbe, WaitsOnTheClientsLookUpAndMeasuresTheConnectionAlone) {
  testkit::HttpsServer server;
  const auto names = testkit::HeldNames::make();
  const auto clock = std::make_shared<testkit::ManualClock>();
  const auto client = *net::Client::make(
      {.tls = *net::tls_config(), .clock = clock, .resolver = net::Resolver(testkit::HeldNames::lookup(names), clock)});
  const std::string address = fmt::format("https://api.moltrix.test:{}", server.port());

  auto probe = std::async(std::launch::async, [&] { return probe_server(address, client); });
  ASSERT_TRUE(names->asked(1));
  clock->advance(4500ms);
  // The clock has gone 4.5 s forward and the probe still waits, so the time of a look-up does not
  // end it. These 20 ms are real time.
  EXPECT_EQ(probe.wait_for(20ms), std::future_status::timeout);
  names->answer(std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(probe.get(), 1u);  // the clock stood still while it connected
  EXPECT_EQ(probe_server(address, client), 1u);
  // The second probe used the kept answer, so the resolver was asked only once.
  EXPECT_EQ(names->asked(), 1);

  const std::string other = fmt::format("https://other.moltrix.test:{}", server.port());
  std::stop_source stop;
  probe = std::async(std::launch::async, [&] { return probe_server(other, client, stop.get_token()); });
  ASSERT_TRUE(names->asked(2));
  // The name is still unanswered, so only the stop can end this probe. The clock does not move,
  // which shows that no time limit was needed.
  stop.request_stop();
  EXPECT_FALSE(probe.get());
  const auto began = clock->now();
  probe = std::async(std::launch::async, [&] { return probe_server(other, client); });
  // Moves the clock in steps until the probe gives up. The distance covered must then be at least
  // the look-up's own limit.
  clock->advance_until([&] { return probe.wait_for(0s) == std::future_status::ready; });
  EXPECT_GE(clock->now() - began, net::kLookupLimit);
  EXPECT_FALSE(probe.get());
  EXPECT_TRUE(server.requests().empty());
  // The second name was not answered during the test. Failing it now lets go of whatever still
  // waits for it.
  names->release(fail("none"));
}

}  // namespace
}  // namespace cv::app
