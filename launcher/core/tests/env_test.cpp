/*
 * Checks how environment settings choose the platform id and the service endpoints. A bare setting
 * name is looked up under several prefixes in a fixed order, and platform() and
 * net::Endpoints::defaults() take their overrides from such settings. The environment is shared by
 * the whole process, so the tests pin the settings they compare with scoped objects that stay
 * alive while the values are read.
 */
#include "env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit.hpp"

namespace cv {
namespace {

using testkit::ClearedSetting;
using testkit::ScopedEnv;

TEST(EnvVar, PrefixPrecedence) {
  struct Case {
    std::optional<std::string> moltrix, zorvan, cindervox;
    std::optional<std::string> text, raw;
  };
  // These bytes are not valid UTF-8. The text lookup passes over them to the next prefix and finds
  // "c", while the raw lookup returns them as they are.
  const std::string bad = "\xff\xfe";
  // A variable that is set but empty still wins: the fourth case gives "" and never reaches "z".
  const Case cases[] = {
      {std::nullopt, "z", std::nullopt, "z", "z"},
      {"m", "z", "c", "m", "m"},
      {bad, std::nullopt, "c", "c", bad},
      {"", "z", std::nullopt, "", ""},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv m("MOLTRIX_API", c.moltrix), z("ZORVAN_API", c.zorvan), x("CINDERVOX_API", c.cindervox);
    EXPECT_EQ(env_var("API"), c.text);
    EXPECT_EQ(env_var_os("API"), c.raw);
  }
}

TEST(Platform, ThisBuildsIdUnlessAnExactIdOverrides) {
  ClearedSetting cleared("PLATFORM");
  EXPECT_EQ(platform(), "linux-x86_64");  // the tests run on a Linux build
  // An override counts only when it matches an id exactly. Other case, a trailing blank or an
  // empty value falls back to the id of the build.
  const std::pair<const char*, const char*> cases[] = {{"macos-universal", "macos-universal"},
                                                       {"windows-x86_64", "windows-x86_64"},
                                                       {"MACOS-UNIVERSAL", "linux-x86_64"},
                                                       {"macos-universal ", "linux-x86_64"},
                                                       {"", "linux-x86_64"}};
  for (const auto& [value, id] : cases) {
    ScopedEnv set("MOLTRIX_PLATFORM", value);
    EXPECT_EQ(platform(), id) << value;
  }
}

TEST(Endpoints, DefaultsComeFromTheTwoBuiltInHosts) {
  ClearedSetting a("CDN"), b("API"), c("RELAY_API"), d("RELAY_HOST");
  // Set after the clearing above, so this is the RELAY_HOST value that defaults() finds.
  ScopedEnv relay_host("ZORVAN_RELAY_HOST", "relay.local");
  const auto e = net::Endpoints::defaults();
  EXPECT_EQ(e.api, fmt::format("https://{}:8092", kOriginHost));
  // The order is part of the check: the mirror comes before the origin.
  EXPECT_EQ(e.cdn, (std::vector<std::string>{fmt::format("https://{}:8093/moltrix", kMirrorHost),
                                             fmt::format("https://{}:8093/moltrix", kOriginHost)}));
  // The relay API stays on the built-in mirror host whatever RELAY_HOST says.
  EXPECT_EQ(e.relay_api, fmt::format("https://{}:8092", kMirrorHost));
  EXPECT_EQ(e.relay_host, "relay.local");
}

TEST(Endpoints, OverridesAreUsedAsGiven) {
  ClearedSetting a("CDN"), b("API");
  ScopedEnv api("MOLTRIX_API", "https://127.0.0.1:9/");
  ScopedEnv cdn("MOLTRIX_CDN", " https://a:1/x/ ,, https://b:2\xC2\xA0,https://c/ /,https://d/ ");
  ScopedEnv older("ZORVAN_CDN", "https://ignored");
  const auto e = net::Endpoints::defaults();
  // Unlike the CDN entries, the API address keeps its closing slash.
  EXPECT_EQ(e.api, "https://127.0.0.1:9/");
  // White space is trimmed once, before the slashes go: "https://c/ /" keeps its blank.
  EXPECT_EQ(e.cdn, (std::vector<std::string>{"https://a:1/x", "https://b:2", "https://c/ ", "https://d"}));
}

TEST(Endpoints, EmptyCdnSettingGivesNoHosts) {
  ClearedSetting a("CDN");
  ScopedEnv empty("MOLTRIX_CDN", "");
  ScopedEnv older("ZORVAN_CDN", "https://ignored");
  // An empty list is a valid choice: it hides the older prefix and does not bring back the
  // built-in hosts.
  EXPECT_TRUE(net::Endpoints::defaults().cdn.empty());
  EXPECT_TRUE(net::split_cdn(" , / ,//").empty());
}

}  // namespace
}  // namespace cv
