// The fake account API program, driven through the launcher's own API client as the end-to-end tests will.

#include "fake_api.hpp"

#include <gtest/gtest.h>

#include "api.hpp"
#include "log_capture.hpp"

namespace cv::api {
namespace {

json::Ordered credentials(std::string_view name, std::string_view password) {
  return {{"name", name}, {"password", password}};
}

// The index given to required() counts in the field list handed to open(), so 0 is "code". A wrong
// shape and a wrong type both end as nullopt, which is enough for a caller that only asks whether
// a code came.
std::optional<std::string> read_code(const json::Value& value) {
  auto record = json::Record::open(value, "R", {"code"});
  if (!record) return std::nullopt;
  auto code = record->required(0, json::read_string);
  return code ? std::optional(*code) : std::nullopt;
}

// The steps share one running service and depend on their order: bob can only register once, and
// ann's token has to be used for a launch code before the logout ends it.
TEST(FakeApi, AccountsLaunchCodesAndReports) {
  testkit::LogCapture log;
  testkit::TempDir reports;
  testkit::FakeApi service({"--account", "ann:secret", "--reports", reports.path().string()});
  auto c = net::client();
  ASSERT_TRUE(c);
  // The added slash meets the leading slash of each path. The test below passes the base without
  // it, so both ways of joining are exercised.
  const std::string base = service.base() + "/";
  // Without a reader argument the reply comes back as plain JSON, which read_code then takes
  // apart.
  auto post = [&](std::string_view path, const Body& body, std::optional<std::string_view> token = std::nullopt) {
    return api_post(*c, base, path, body, token);
  };

  auto wrong = api_post(*c, base, "/auth/login", credentials("ann", "nope"), std::nullopt, read_session);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), "bad-credentials");

  auto ann = api_post(*c, base, "/auth/login", credentials("ann", "secret"), std::nullopt, read_session);
  ASSERT_TRUE(ann) << ann.error().render();
  EXPECT_EQ(ann->name, "ann");
  EXPECT_GT(ann->playerId, 0);

  auto taken = api_post(*c, base, "/auth/register", credentials("ann", "x"), std::nullopt, read_session);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), "name-taken");
  auto bob = api_post(*c, base, "/auth/register", credentials("bob", "pw"), std::nullopt, read_session);
  ASSERT_TRUE(bob);
  EXPECT_NE(bob->playerId, ann->playerId);
  EXPECT_NE(bob->token, ann->token);

  auto launch = post("/auth/launch", json::Ordered::object(), ann->token);
  ASSERT_TRUE(launch);
  EXPECT_TRUE(read_code(*launch).has_value());

  // The body is sent as ready-made text, so the stored report can be compared byte for byte. The
  // first report is stored under number 1.
  ASSERT_TRUE(post("/report", Body::json_text(R"({"kind":"manual"})"), bob->token));
  EXPECT_EQ(testkit::read_text(reports / "report-1.json"), R"({"kind":"manual"})");

  ASSERT_TRUE(post("/auth/logout", json::Ordered::object(), ann->token));
  // A token that was valid a moment ago now gets the same code as a wrong password, and so does a
  // report sent with no token.
  auto expired = post("/auth/launch", json::Ordered::object(), ann->token);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code(), "bad-credentials");
  EXPECT_EQ(post("/report", json::Ordered::object()).error().code(), "bad-credentials");
  // An unknown path shows up as the general code "network", not as one of the account codes.
  EXPECT_EQ(post("/nowhere", json::Ordered::object()).error().code(), "network");
}

// The launch error leaves the login alone: ann still gets a session, and only the request for a
// code fails, with the code given on the command line.
TEST(FakeApi, RefusesLaunchCodesWhenAsked) {
  testkit::FakeApi service({"--account", "ann:pw", "--launch-error", "launch-code-invalid"});
  auto c = net::client();
  auto ann = api_post(*c, service.base(), "/auth/login", credentials("ann", "pw"), std::nullopt, read_session);
  ASSERT_TRUE(ann);
  auto launch = api_post(*c, service.base(), "/auth/launch", json::Ordered::object(), ann->token);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().code(), "launch-code-invalid");
}

}  // namespace
}  // namespace cv::api
