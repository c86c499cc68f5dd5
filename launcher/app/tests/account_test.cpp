#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "fake_api.hpp"
#include "session_store.hpp"

namespace cv::app {
namespace {

using json::Sorted;
using testkit::AppFixture;

net::Endpoints api_at(const testkit::FakeApi& api) {
  net::Endpoints e;
  e.api = api.base();
  e.relay_api = "https://127.0.0.1:9";  // closed: the direct route must be the one used
  return e;
}

std::string outcome(const Answer& a) { return a ? json::to_text(*a) : "error " + a.error(); }

Sorted credentials(const char* name, const char* password, bool remember) {
  return {{"name", name}, {"password", password}, {"remember", remember}};
}

TEST(Account, SignInWithAndWithoutRememberAndSignOut) {
  testkit::FakeApi api({"--account", "ann:pw"});
  AppFixture f(api_at(api));
  testkit::write_text(f.session_file(), "stale");

  EXPECT_EQ(outcome(f.call("login", credentials("ann", "pw", false))), "null");
  ASSERT_TRUE(f.launcher->session.get());
  EXPECT_EQ(f.launcher->session.get()->name, "ann");
  EXPECT_FALSE(std::filesystem::exists(f.session_file()));
  EXPECT_FALSE(settings_from_json(testkit::read_text(f.settings_file()))->remember);

  EXPECT_EQ(outcome(f.call("login", credentials("ann", "pw", true))), "null");
  const auto token = f.launcher->session.get()->token;
  EXPECT_EQ(load_session(f.dir / "data")->token, token);
  EXPECT_EQ(std::filesystem::status(f.session_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(settings_from_json(testkit::read_text(f.settings_file()))->remember);

  // A refused sign-in changes nothing.
  EXPECT_EQ(outcome(f.call("login", credentials("ann", "wrong", false))), "error bad-credentials");
  EXPECT_EQ(f.launcher->session.get()->token, token);
  EXPECT_TRUE(std::filesystem::exists(f.session_file()));

  EXPECT_EQ(outcome(f.call("logout")), "null");
  EXPECT_FALSE(f.launcher->session.get());
  EXPECT_FALSE(std::filesystem::exists(f.session_file()));
  EXPECT_EQ(outcome(f.call("logout")), "null");  // nobody signed in: no request, still null
}

TEST(Account, RegisterPassesTheServersCodeThrough) {
  testkit::FakeApi api({"--account", "taken:pw"});
  AppFixture f(api_at(api));
  EXPECT_EQ(outcome(f.call("register", credentials("taken", "x", true))), "error name-taken");
  EXPECT_EQ(outcome(f.call("register", credentials("new", "x", true))), "null");
  EXPECT_EQ(f.launcher->session.get()->name, "new");
}

TEST(Account, SignOutWhileTheServerIsUnreachableStillSignsOut) {
  AppFixture f(net::Endpoints{.api = "https://127.0.0.1:9"});
  f.launcher->session.set(Session{"t", "ann", 7});
  save_session(*f.launcher);
  ASSERT_TRUE(std::filesystem::exists(f.session_file()));
  EXPECT_EQ(outcome(f.call("logout")), "null");
  EXPECT_FALSE(std::filesystem::exists(f.session_file()));
  EXPECT_EQ(outcome(f.call("login", credentials("ann", "pw", true))), "error network");
}

TEST(Account, SignInRacingSignOutNeverLeavesATokenBehind) {
  testkit::FakeApi api({"--account", "ann:pw"});
  AppFixture f(api_at(api));
  for (int round = 0; round < 20; ++round) {
    auto in = std::async(std::launch::async, [&] { return f.call("login", credentials("ann", "pw", true)); });
    auto out = std::async(std::launch::async, [&] { return f.call("logout"); });
    in.get();
    out.get();
    // Whatever the order, the file says what memory says.
    const auto held = f.launcher->session.get();
    EXPECT_EQ(std::filesystem::exists(f.session_file()), held.has_value()) << round;
    if (held) {
      EXPECT_EQ(load_session(f.dir / "data")->token, held->token);
    }
  }
}

TEST(SessionStore, RelayRouteAndInstallRoot) {
  AppFixture f(
      net::Endpoints{.api = "https://direct", .cdn = {"https://h1", "https://h2"}, .relay_api = "https://relay"});
  for (const auto& [route, base] : std::vector<std::pair<std::string, std::string>>{{"relay", "https://relay"},
                                                                                    {"Relay", "https://direct"},
                                                                                    {" relay", "https://direct"},
                                                                                    {"direct", "https://direct"}}) {
    f.launcher->settings.with([&](Settings& s) { s.route = route; });
    EXPECT_EQ(api_context(*f.launcher).first, base) << route;
  }
  const auto installer = make_fetch_context(*f.launcher, "playtest", std::make_shared<Control>());
  EXPECT_EQ(installer->root, f.dir / "games" / "playtest");
  EXPECT_EQ(installer->hosts, (std::vector<std::string>{"https://h1", "https://h2"}));
}

}  // namespace
}  // namespace cv::app
