/*
 * Checks the path from a channel name to an accepted manifest: building the URL, choosing the
 * order of hosts, fetching, and verifying the bytes received. Most tests call one step directly
 * with tables of inputs. The last one runs the fetch against a local HTTPS server and compares the
 * request targets it saw. Expected values are built from platform(), so the tests hold on
 * whichever platform they run.
 */
#include "current_manifest.hpp"

#include <gtest/gtest.h>

#include "digest.hpp"
#include "env.hpp"
#include "https_server.hpp"
#include "log_capture.hpp"
#include "net/tls.hpp"
#include "testkit.hpp"
#include "text.hpp"

namespace cv {
namespace {

using namespace std::chrono_literals;

// Only the three fields that verification compares vary. The rest is fixed, and the file list
// stays empty.
Manifest manifest(std::string game, std::string channel, std::string platform_id) {
  return {.schema = 1,
          .game = std::move(game),
          .channel = std::move(channel),
          .platform = std::move(platform_id),
          .version = "1.0",
          .created = "2026-01-01",
          .exe = "game",
          .notes = {},
          .files = {}};
}

TEST(VerifyFetchedManifest, HashThenProductThenChannelAndPlatform) {
  testkit::ClearedSetting platform_setting("PLATFORM");
  const std::string here(platform());
  const std::string good = manifest("moltrix", "stable", here).to_json();
  // Wrong in game, channel and platform at once, so the error reported shows which check comes
  // first.
  const std::string foreign = manifest("zorvan", "playtest", "elsewhere").to_json();
  struct Case {
    // Without a value the hash check is skipped, and the manifest's own fields still have to
    // match.
    std::optional<std::string> sha;
    std::string bytes;
    std::string error;  // empty: accepted
  };
  // The hash is compared as exact text: a trailing space or upper-case digits are refused. With
  // the hash of the good manifest, the foreign one fails on the hash; with its own hash, it gets
  // as far as the product check. The game name is case-sensitive too, so "MOLTRIX" is refused.
  const Case cases[] = {
      {sha256_hex(good), good, ""},
      {std::nullopt, good, ""},
      {sha256_hex(good), foreign, "manifest hash does not match channels.json"},
      {sha256_hex(good) + " ", good, "manifest hash does not match channels.json"},
      {ascii_upper(sha256_hex(good)), good, "manifest hash does not match channels.json"},
      {std::nullopt, "{", "parse manifest: "},
      {sha256_hex(foreign), foreign, "this build is not MOLTRIX"},
      {std::nullopt, manifest("MOLTRIX", "stable", here).to_json(), "this build is not MOLTRIX"},
      {std::nullopt, manifest("moltrix", "playtest", here).to_json(), "manifest is for another channel or platform"},
      {std::nullopt, manifest("moltrix", "stable", "elsewhere").to_json(),
       "manifest is for another channel or platform"},
  };
  for (const Case& c : cases) {
    auto checked = verify_fetched_manifest(c.sha, "stable", c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().render();
      EXPECT_EQ(*checked, *Manifest::parse(good));
    } else {
      ASSERT_FALSE(checked) << c.bytes;
      // Only the start is compared, because the parse error goes on with details that the table
      // leaves open.
      EXPECT_TRUE(checked.error().render().starts_with(c.error)) << checked.error().render();
    }
  }
}

TEST(SplitHostsByCooldown, UsableFirstThenCoolingInInputOrder) {
  net::HostHealth health;
  const std::vector<std::string> hosts = {"https://h0", "https://h1", "https://h2"};
  // Five minutes far outlast the test, so h0 is still cooling down when the split is made.
  health.mark_unhealthy_for("https://h0", 300s);
  // The lists hold indices into hosts. Taking h0 out of {2, 0, 1} leaves {2, 1}, in the order
  // given and not sorted.
  const auto [usable, cooling] = split_hosts_by_cooldown({2, 0, 1}, hosts, health);
  EXPECT_EQ(usable, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(cooling, (std::vector<std::size_t>{0}));
}

TEST(CurrentManifestUrl, OrdinaryNamesAsTheyAreAndAnyOtherChannelAsOneSegment) {
  testkit::ClearedSetting platform_setting("PLATFORM");
  const std::string tail = fmt::format("/{}/current.json", platform());
  // Slashes at the end of the host are dropped before joining. Dots are escaped only when they are
  // the whole name, since "." and ".." alone would be read as path steps; in "../../etc" escaping
  // the slashes is enough. A percent sign becomes %25, so "%2e%2e" cannot turn into dots when
  // decoded once.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://h:1", "stable", "https://h:1/stable" + tail},
      {"https://h:1/cdn//", "playtest", "https://h:1/cdn/playtest" + tail},
      {"https://h", "Beta-2_rc.1~x", "https://h/Beta-2_rc.1~x" + tail},
      {"https://h", "a/b", "https://h/a%2Fb" + tail},
      {"https://h", "..", "https://h/%2E%2E" + tail},
      {"https://h", ".", "https://h/%2E" + tail},
      {"https://h", "../../etc", "https://h/..%2F..%2Fetc" + tail},
      {"https://h", "50%", "https://h/50%25" + tail},
      {"https://h", "%2e%2e", "https://h/%252e%252e" + tail},
      {"https://h", "my beta", "https://h/my%20beta" + tail},
  };
  for (const auto& [host, channel, expected] : cases) EXPECT_EQ(current_manifest_url(host, channel), expected);
}

// What the host is asked for is the URL as built: nothing on the way reads a channel's dots or slashes as a path.
TEST(FetchCurrentManifest, AsksForAnyChannelBeneathItsOwnSegment) {
  testkit::ClearedSetting platform_setting("PLATFORM");
  testkit::LogCapture log;
  testkit::HttpsServer host;  // no manifest for any channel: 404
  const auto client = *net::Client::make({.tls = *net::tls_config()});
  const std::vector<std::string> hosts = {host.url("")};
  net::HostHealth health;
  const std::tuple<std::string, std::string> cases[] = {
      {"stable", "/stable"}, {"..", "/%2E%2E"}, {"../x y", "/..%2Fx%20y"}, {"a/./b%", "/a%2F.%2Fb%25"}};
  for (const auto& [channel, segment] : cases) {
    // The server's request list grows over all cases, so each case looks only at what was added
    // after this count.
    const std::size_t before = host.requests().size();
    auto fetched = fetch_current_manifest(client, hosts, 0, channel, {}, health);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().http_status(), 404) << fetched.error().render();
    const auto seen = host.requests();
    // Each fetch makes two requests: the compressed manifest first, then the plain one once that
    // gives 404. Both must carry the same escaped channel segment.
    ASSERT_EQ(seen.size(), before + 2) << channel;
    const std::string path = fmt::format("{}/{}/current.json", segment, platform());
    EXPECT_EQ(seen[before].target, path + ".zst");
    EXPECT_EQ(seen[before + 1].target, path);
  }
}

}  // namespace
}  // namespace cv
