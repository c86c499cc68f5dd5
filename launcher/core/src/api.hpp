#pragma once
// The account API: JSON POSTs with an optional bearer token. Every outcome is the decoded answer or one short
// error code for the front end: the server's own code when it sends one, else one chosen from the status,
// else "network".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "net/client.hpp"

namespace cv {

// The signed-in account: the answer of sign-in and registration, and the content of session.json.
struct Session {
  std::string token;
  std::string name;
  std::int64_t playerId = 0;
};

// {"token", "name", "playerId"} or the array of the three; playerId may be absent (0).
Result<Session> read_session(const json::Value& value);

}  // namespace cv

namespace cv::api {

// A request body: a JSON value written once, or text that already is JSON (the report) sent as it is.
class Body {
 public:
  Body(const json::Ordered& value) : text_(json::to_text(value)) {}
  Body(const json::Sorted& value) : text_(json::to_text(value)) {}
  static Body json_text(std::string text) { return Body(std::move(text)); }
  const std::string& text() const { return text_; }

 private:
  explicit Body(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// POSTs `body` to `path` ("/auth/login") joined beneath the base, with "Authorization: Bearer {token}" when
// a token is given, and gives the answer as any JSON value. Failures carry their code (Error::code()):
// "network" (nothing or an unreadable answer came back; logged), the server's own non-empty "error" text,
// "bad-credentials" (401), "network" (404) or "http-{status}". Nothing is retried. A stop ends any wait at once,
// also one on the look-up of the service's name, as "network".
Result<json::Value> api_post(const net::Client& client, std::string_view base, std::string_view path, const Body& body,
                             std::optional<std::string_view> token, std::stop_token stop = {});

// The same, with the answer decoded by `read` (for example read_session); an answer it cannot read is "network".
template <class Read>
auto api_post(const net::Client& client, std::string_view base, std::string_view path, const Body& body,
              std::optional<std::string_view> token, Read read, std::stop_token stop = {})
    -> decltype(read(std::declval<const json::Value&>()));

// Logs "launcher api: {}" with the error and gives the code "network".
Error net_err(const Error& error);
// Logs "launcher api: {}" with the error.
void log_err(const Error& error);
// An answer that does not read as expected: logs the reader's message, without any value it quotes (answers
// carry tokens), and gives "network".
Error unreadable_answer(const Error& reader_error);

template <class Read>
auto api_post(const net::Client& client, std::string_view base, std::string_view path, const Body& body,
              std::optional<std::string_view> token, Read read, std::stop_token stop)
    -> decltype(read(std::declval<const json::Value&>())) {
  const auto value = CV_TRY(api_post(client, base, path, body, token, std::move(stop)));
  auto answer = read(value);
  if (!answer) return std::unexpected(unreadable_answer(answer.error()));
  return answer;
}

}  // namespace cv::api
