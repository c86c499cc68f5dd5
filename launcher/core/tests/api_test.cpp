/*
 * Runs api_post against a local HTTPS server and checks the error codes, the log lines and the
 * requests as they arrived. A test queues its replies first, makes the calls, which use them up in
 * that order, and then looks at the answer, the captured log and the recorded requests. Each test
 * gets its own fixture, so counts of log lines and requests start from zero. Much of the checking
 * is about what the log must not contain: tokens and values from answers.
 */
#include "api.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "https_server.hpp"
#include "log_capture.hpp"
#include "ports.hpp"

namespace cv::api {
namespace {

using testkit::Reply;

class Api : public ::testing::Test {
 protected:
  // The base ends in a slash and the path begins with one, while post_any uses a base without;
  // api_post has to cope with both.
  Result<Session> login(std::optional<std::string_view> token = std::nullopt) {
    return api_post(*client_, server_.url("/"), "/auth/login", json::Ordered{{"name", "ann"}, {"password", "pw"}},
                    token, read_session);
  }
  // No reader is passed, so the answer comes back as a plain JSON value.
  Result<json::Value> post_any(const Body& body, std::optional<std::string_view> token = std::nullopt) {
    return api_post(*client_, server_.url(""), "/report", body, token);
  }

  testkit::LogCapture log_;
  testkit::HttpsServer server_;
  Result<net::Client> client_ = net::client();
};

TEST_F(Api, RefusalsMapToCodes) {
  const std::string bom = "\xEF\xBB\xBF";
  // A non-empty `error` string wins over the status, and the array form carries its code as the
  // first element. Without a code, 401 gives "bad-credentials", 404 gives "network", and 302, 502
  // and 503 give "http-" and their number.
  const std::tuple<int, std::string, std::string> cases[] = {
      {401, R"({"error":"wrong-name-or-password"})", "wrong-name-or-password"},
      {401, "", "bad-credentials"},
      {401, R"({"error":""})", "bad-credentials"},
      {401, R"({"error":null})", "bad-credentials"},
      {401, R"({"error":7})", "bad-credentials"},
      {409, R"({"error":"name-taken","detail":1})", "name-taken"},
      {429, R"(["too-many-attempts"])", "too-many-attempts"},
      {403, bom + R"({"error":"launch-code-invalid"})", "launch-code-invalid"},
      {502, "<html>Bad Gateway</html>", "http-502"},
      {503, "", "http-503"},
      {404, "{}", "network"},
      {404, "not here", "network"},
      {404, R"({"error":"no-such-account"})", "no-such-account"},
      {302, "", "http-302"},
  };
  for (const auto& [status, body, code] : cases) {
    server_.push({.status = status, .body = body});
    auto answer = login();
    ASSERT_FALSE(answer) << status << " " << body;
    EXPECT_EQ(answer.error().code(), code) << status << " " << body;
    // The rendered error is the bare code, so the `detail` of the 409 row must not show up in it.
    EXPECT_EQ(answer.error().render(), code);
  }
  EXPECT_TRUE(log_.lines().empty()) << "refusals are not logged";
}

TEST_F(Api, SessionAnswers) {
  // The first answer has a byte order mark and an unknown member, both to be passed over; the
  // second lacks `playerId`, which then reads as 0; the third gives the members by position.
  server_.push({.body = "\xEF\xBB\xBF{\"token\":\"t1\",\"name\":\"Ann\",\"playerId\":42,\"extra\":true}"});
  server_.push({.body = R"({"token":"t2","name":"Bob"})"});
  server_.push({.body = R"(["t3","Cy",-7])"});
  auto first = login();
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_EQ(first->token, "t1");
  EXPECT_EQ(first->name, "Ann");
  EXPECT_EQ(first->playerId, 42);
  // Each login takes the next queued reply, so these calls must stay in the order of the pushes.
  EXPECT_EQ(login()->playerId, 0);
  EXPECT_EQ(login()->playerId, -7);
}

TEST_F(Api, UnreadableAnswersAreNetworkAndLoggedWithoutValues) {
  // The expected lines name a field or a type, not the value found. 9223372036854775808 is one
  // more than the largest i64.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"Ann"})", "launcher api: missing field `token`"},
      {R"({"token":"t","name":"Ann","playerId":1.5})", "launcher api: invalid type: floating point, expected i64"},
      {R"({"token":"t","name":"Ann","playerId":9223372036854775808})",
       "launcher api: invalid value: integer, expected i64"},
      {R"({"token":123456,"name":"Ann"})", "launcher api: invalid type: integer, expected a string"},
      {R"({"token":"t","token":"u","name":"Ann"})", "launcher api: duplicate field `token`"},
      {R"(["t","Ann",1,2])", "launcher api: invalid length 4, expected struct Session with 3 elements"},
      {R"("just text")", "launcher api: invalid type: a string, expected struct Session"},
  };
  for (const auto& [body, line] : cases) {
    server_.push({.body = body});
    auto answer = login();
    ASSERT_FALSE(answer) << body;
    EXPECT_EQ(answer.error().code(), "network");
    // The whole line is compared, so a value such as 123456 slipping into it would fail the test.
    EXPECT_EQ(log_.lines().back(), line);
  }

  // Broken off inside the token: a parse error that quoted its input would put the secret in the
  // log.
  server_.push({.body = R"({"token":"secret-tok)"});
  ASSERT_FALSE(login());
  EXPECT_EQ(log_.lines().back().find("secret"), std::string::npos) << log_.lines().back();
  EXPECT_TRUE(log_.lines().back().starts_with("launcher api: parse error")) << log_.lines().back();

  // An empty body is no JSON document, so even a caller that accepts any value gets an error.
  server_.push({.body = ""});
  auto empty = post_any(json::Ordered::object());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), "network");
  // The seven cases and the two answers after them leave exactly one line each.
  EXPECT_EQ(log_.lines().size(), std::size(cases) + 2);
}

TEST_F(Api, RequestShape) {
  server_.push({.body = "{}"});
  server_.push({.body = "\xEF\xBB\xBF[1,2]"});
  // With two slashes at the end of the base, the server must still see "/auth/logout" with a
  // single one.
  ASSERT_TRUE(api_post(*client_, server_.url("//"), "/auth/logout", json::Ordered::object(), std::nullopt));
  const std::string report = R"({"kind":"manual","text":"caf\u00e9 \"x\""})";
  auto answer = post_any(Body::json_text(report), "tok-1");
  ASSERT_TRUE(answer) << answer.error().render();
  ASSERT_NE(answer->array(), nullptr);

  const auto seen = server_.requests();
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/auth/logout");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(*seen[0].header("Content-Type"), "application/json");
  // Without a token the header is left out altogether, not sent empty.
  EXPECT_EQ(seen[0].header("Authorization"), nullptr);
  EXPECT_EQ(seen[1].target, "/report");
  EXPECT_EQ(seen[1].body, report) << "already serialised text goes out as it is";
  EXPECT_EQ(*seen[1].header("Authorization"), "Bearer tok-1");
}

TEST_F(Api, TokenWithALineBreakNeverGoesOut) {
  // A line break would end the header and start another. The length of 5 is needed for the last
  // token, because a view made from the bare literal would stop at the NUL.
  for (const std::string_view token : {std::string_view("tok\r\nX-Injected: 1"), std::string_view("tok\nX-Injected: 1"),
                                       std::string_view("tok\0x", 5)}) {
    auto answer = post_any(json::Ordered::object(), token);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), "network");
  }
  // No reply was queued: the calls have to fail before anything reaches the server.
  EXPECT_TRUE(server_.requests().empty());
  ASSERT_EQ(log_.lines().size(), 3u);
  EXPECT_EQ(log_.lines()[0],
            "launcher api: error building request for url (" + server_.url("") + "/report): invalid header value");
  EXPECT_EQ(log_.lines()[0].find("tok"), std::string::npos);
}

TEST_F(Api, BodyWritesValuesOnce) {
  // The ordered form keeps `name` before `password`, and the quote is escaped once, not twice.
  EXPECT_EQ(Body(json::Ordered{{"name", "ann"}, {"password", "p\"w"}}).text(), R"({"name":"ann","password":"p\"w"})");
  // The sorted form puts "a" first although "b" was given first.
  EXPECT_EQ(Body(json::Sorted{{"b", 1}, {"a", 2}}).text(), R"({"a":2,"b":1})");
}

TEST_F(Api, UnreachableServiceIsNetwork) {
  const std::string base = testkit::refused_base();
  auto answer = api_post(*client_, base, "/auth/login", json::Ordered::object(), std::nullopt, read_session);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), "network");
  ASSERT_EQ(log_.lines().size(), 1u);
  // Only the start of the line is fixed; what follows the address is left open.
  EXPECT_TRUE(log_.lines()[0].starts_with("launcher api: error sending request for url (" + base + "/auth/login)"))
      << log_.lines()[0];
}

}  // namespace
}  // namespace cv::api
