/*
 * Sends one JSON POST and reduces whatever happens to a decoded value or a short error code. A
 * reply passes through a status check and then the parser; refusals take their code from the body
 * first and the status second. Transport and parse failures are logged in detail here, while the
 * caller sees just "network". The session reader is separate and can be handed to the typed
 * api_post as its decoder.
 */
#include "api.hpp"

#include <regex>

#include "fs.hpp"
#include "log.hpp"
#include "url.hpp"

namespace cv {

Result<Session> read_session(const json::Value& value) {
  const auto record = CV_TRY(json::Record::open(value, "Session", {"token", "name", "playerId"}));
  // The indices 0, 1 and 2 are positions in the name list given to open, so reordering that list
  // means renumbering these reads.
  auto token = CV_TRY(record.required(0, json::read_string));
  auto name = CV_TRY(record.required(1, json::read_string));
  const auto player_id = CV_TRY(record.optional(2, json::read_i64, std::int64_t{0}));
  return Session{std::move(token), std::move(name), player_id};
}

}  // namespace cv

namespace cv::api {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The server's own code from an error body {"error": text}, when it has a non-empty one.
std::optional<std::string> server_code(std::string_view body) {
  // Each failure on this path yields nullopt rather than an error, so a body that is not JSON,
  // such as an HTML page, leaves the choice to the status.
  auto value = json::parse(body);
  if (!value) return std::nullopt;
  auto record = json::Record::open(*value, "ErrorBody", {"error"});
  if (!record) return std::nullopt;
  const json::Value* error = record->get(0);
  if (!error || error->is_null()) return std::nullopt;
  auto text = json::read_string(*error);
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

// The body outranks the status: a 401 with {"error":"locked"} gives "locked", a 401 with an empty
// body "bad-credentials", and a 503 without a code "http-503".
Error refusal(int status, std::string_view body) {
  if (auto code = server_code(body)) return Error::with_code(std::move(*code));
  if (status == 401) return Error::with_code("bad-credentials");
  if (status == 404) return Error::with_code("network");
  return Error::with_code(fmt::format("http-{}", status));
}

}  // namespace

Error net_err(const Error& error) {
  log_err(error);
  return Error::with_code("network");
}

void log_err(const Error& error) { log::line("launcher api: {}", error.render()); }

Error unreadable_answer(const Error& reader_error) {
  // Type errors quote numbers and booleans; syntax errors quote the text last read.
  static const std::regex kQuoted("(integer|floating point|boolean) `[^`]*`|; last read: '.*?'(?=; expected|$)");
  // $1 keeps the type word and drops its value: "integer `42`, expected a string" becomes
  // "integer, expected a string". For the "last read" alternative $1 is empty, so that whole part
  // vanishes.
  log_err(Error(std::regex_replace(reader_error.render(), kQuoted, "$1")));
  return Error::with_code("network");
}

Result<json::Value> api_post(const net::Client& client, std::string_view base, std::string_view path, const Body& body,
                             std::optional<std::string_view> token, std::stop_token stop) {
  // One leading slash is removed because the join takes a relative path: "/auth/login" becomes
  // "auth/login". A path the join rejects ends here, before anything is sent.
  auto url = join_rel_to_base_dir(base, path.starts_with('/') ? path.substr(1) : path);
  if (!url) return fail(net_err(Error(fmt::format("unsafe API path {}", path))));
  net::Request request{.method = "POST",
                       .url = std::move(*url),
                       .headers = {{"Content-Type", "application/json"}},
                       .body = body.text(),
                       .stop = std::move(stop)};
  if (token) request.headers.push_back({"Authorization", fmt::format("Bearer {}", *token)});
  auto reply = client.send(std::move(request), kDocumentCap);
  if (!reply) return fail(net_err(reply.error()));
  std::string_view answer = reply->body;
  // Dropped before the status check, so error bodies and good answers both reach the parser
  // without the mark.
  if (answer.starts_with(kBom)) answer.remove_prefix(kBom.size());
  if (reply->status < 200 || reply->status > 299) return fail(refusal(reply->status, answer));
  auto value = json::parse(answer);
  if (!value) return fail(unreadable_answer(value.error()));
  return value;
}

}  // namespace cv::api
