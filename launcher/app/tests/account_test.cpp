/*
 * Drives sign-in, registration and sign-out through the command handler against a local fake
 * account service, then compares what the launcher holds in memory with its session and settings
 * files. Held name answers and a manual clock make the slow look-up repeatable. The last test
 * calls the context builders directly and needs no server, since it looks only at the addresses
 * and paths they choose.
 */
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "clock.hpp"
#include "fake_api.hpp"
#include "held_names.hpp"
#include "net/tls.hpp"
#include "session_store.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using json::Sorted;
using testkit::AppFixture;

net::Endpoints api_at(const testkit::FakeApi& api) {
  net::Endpoints e;
  e.api = api.base();
  e.relay_api = "https://127.0.0.1:9";  // closed: the direct route must be the one used
  return e;
}

// Folds both kinds of answer into one text, so a single comparison covers success ("null") and
// failure ("error bad-credentials").
std::string outcome(const Answer& a) { return a ? json::to_text(*a) : "error " + a.error(); }

Sorted credentials(const char* name, const char* password, bool remember) {
  return {{"name", name}, {"password", password}, {"remember", remember}};
}

TEST(Account, SignInWithAndWithoutRememberAndSignOut) {
  testkit::FakeApi api({"--account", "ann:pw"});
  AppFixture f(api_at(api));
  // A leftover file, to show that a sign-in without remember removes it as well as not writing
  // one.
  testkit::write_text(f.session_file(), "stale");

  EXPECT_EQ(outcome(f.call("login", credentials("ann", "pw", false))), "null");
  // Fatal on failure, because the next line dereferences the session.
  ASSERT_TRUE(f.launcher->session.get());
  EXPECT_EQ(f.launcher->session.get()->name, "ann");
  EXPECT_FALSE(std::filesystem::exists(f.session_file()));
  EXPECT_FALSE(settings_from_json(testkit::read_text(f.settings_file()))->remember);

  EXPECT_EQ(outcome(f.call("login", credentials("ann", "pw", true))), "null");
  const auto token = f.launcher->session.get()->token;
  EXPECT_EQ(load_session(f.dir / "data")->token, token);
  // The whole permission mask is compared, so one extra bit for the group or others fails the
  // test.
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

// The account service by a name that is answered late: the sign-in waits on the look-up, at the first try, and a
// stop ends that wait at once.
TEST(Account, SignInWaitsOnTheLookUpOfTheServicesName) {
  testkit::FakeApi api({"--account", "ann:pw"});
  const auto names = testkit::HeldNames::make();
  // Time moves on this clock only when the test advances it, and the resolver shares it with the
  // client.
  const auto clock = std::make_shared<testkit::ManualClock>();
  const auto client = *net::Client::make(
      {.tls = *net::tls_config(), .clock = clock, .resolver = net::Resolver(testkit::HeldNames::lookup(names), clock)});
  net::Endpoints endpoints = api_at(api);
  endpoints.api = "https://api.moltrix.test" + api.base().substr(api.base().rfind(':'));
  AppFixture f(endpoints, client);

  auto signed_in = std::async(std::launch::async, [&] { return f.call("login", credentials("ann", "pw", false)); });
  // The look-up must be under way before the clock moves, or the advance would not fall within the
  // wait.
  ASSERT_TRUE(names->asked(1));
  clock->advance(4500ms);
  // After 4.5 s on the manual clock the command is still waiting, neither failed nor answered; the
  // 20 ms here are real time.
  EXPECT_EQ(signed_in.wait_for(20ms), std::future_status::timeout);
  names->answer(std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(outcome(signed_in.get()), "null");
  EXPECT_EQ(f.launcher->session.get()->name, "ann");

  // A second name forces a new look-up, as the resolver could serve the first one from its kept
  // answer.
  f.launcher->endpoints.api = "https://other.moltrix.test" + api.base().substr(api.base().rfind(':'));
  auto stopped = std::async(std::launch::async, [&] { return f.call("login", credentials("ann", "pw", false)); });
  ASSERT_TRUE(names->asked(2));
  f.runtime->stop();  // asks its tasks to stop and waits for them
  EXPECT_EQ(outcome(stopped.get()), "error network");
  // Let go only after the sign-in's result was read, so the stop alone can have ended that wait.
  names->release(fail("none"));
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
  // Set and saved by hand, as there is no server to sign in to.
  f.launcher->session.set(Session{"t", "ann", 7});
  save_session(*f.launcher);
  ASSERT_TRUE(std::filesystem::exists(f.session_file()));
  EXPECT_EQ(outcome(f.call("logout")), "null");
  EXPECT_FALSE(std::filesystem::exists(f.session_file()));
  // The same address makes a sign-in fail, which shows that the sign-out above succeeded without
  // reaching a server.
  EXPECT_EQ(outcome(f.call("login", credentials("ann", "pw", true))), "error network");
}

TEST(Account, SignInRacingSignOutNeverLeavesATokenBehind) {
  testkit::FakeApi api({"--account", "ann:pw"});
  AppFixture f(api_at(api));
  // Repeated because the threads may interleave differently in each round; a session left by one
  // round is the starting state of the next.
  for (int round = 0; round < 20; ++round) {
    auto in = std::async(std::launch::async, [&] { return f.call("login", credentials("ann", "pw", true)); });
    auto out = std::async(std::launch::async, [&] { return f.call("logout"); });
    in.get();
    out.get();
    // Whatever the order, the file says what memory says.
    const auto held = f.launcher->session.get();
    EXPECT_EQ(std::filesystem::exists(f.session_file()), held.has_value()) << round;
    if (held) {
      // Existence alone would miss a file left from an earlier sign-in, so the tokens are compared
      // too.
      EXPECT_EQ(load_session(f.dir / "data")->token, held->token);
    }
  }
}

TEST(SessionStore, RelayRouteAndInstallRoot) {
  AppFixture f(
      net::Endpoints{.api = "https://direct", .cdn = {"https://h1", "https://h2"}, .relay_api = "https://relay"});
  // Only the exact text "relay" picks the relay; a capital letter or a leading space falls back to
  // the direct address.
  for (const auto& [route, base] : std::vector<std::pair<std::string, std::string>>{{"relay", "https://relay"},
                                                                                    {"Relay", "https://direct"},
                                                                                    {" relay", "https://direct"},
                                                                                    {"direct", "https://direct"}}) {
    f.launcher->settings.with([&](Settings& s) { s.route = route; });
    EXPECT_EQ(api_context(*f.launcher).first, base) << route;
  }
  const auto installer = make_fetch_context(*f.launcher, "playtest", std::make_shared<Control>());
  // The channel's name becomes the last folder under the install folder, and the hosts keep the
  // order of the configured list.
  EXPECT_EQ(installer->root, f.dir / "games" / "playtest");
  EXPECT_EQ(installer->hosts, (std::vector<std::string>{"https://h1", "https://h2"}));
}

}  // namespace
}  // namespace cv::app
