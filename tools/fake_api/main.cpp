// moltrix-fake-api: a stand-in for the account service on loopback, for end-to-end tests, the demo and the
// benchmarks. HTTPS with the development certificate; accounts, tokens and launch codes live in memory.
//
//   moltrix-fake-api [--port N] [--cert PEM --key PEM] [--account NAME:PASSWORD]... [--launch-error CODE]
//                    [--reports DIR]
//
// Prints "listening on {port}" once it accepts connections and runs until SIGINT or SIGTERM.

#include <fmt/format.h>
#include <openssl/rand.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fs.hpp"
#include "https_server.hpp"
#include "testkit.hpp"

namespace {

using cv::testkit::Reply;
using cv::testkit::SeenRequest;
using Json = nlohmann::ordered_json;

// A report is at most 1,900,000 bytes when the launcher has trimmed it; leave some room.
constexpr std::size_t kReportCap = 2 << 20;

// Port 0 asks the system for a free port, which is why main prints the port the server reports and
// not this value.
struct Options {
  std::uint16_t port = 0;
  std::string cert = std::string(MOLTRIX_DEV_CERT_DIR) + "/dev.pem";
  std::string key = std::string(MOLTRIX_DEV_CERT_DIR) + "/dev.key";
  std::vector<std::pair<std::string, std::string>> accounts;
  std::optional<std::string> launch_error;
  std::optional<std::filesystem::path> reports;
};

// Gives two digits per byte, so a launch code of 16 bytes has 32 characters and a token of 24
// bytes has 48.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string out;
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

Reply json_reply(int status, const Json& body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}
Reply error_reply(int status, std::string_view code) { return json_reply(status, {{"error", code}}); }

// Holds all accounts and tokens behind one mutex. answer takes it for the whole request, and the
// private methods rely on that and do not lock themselves. The constructor creates accounts
// without it, before any request can arrive.
class Service {
 public:
  explicit Service(const Options& options) : options_(options) {
    for (const auto& [name, password] : options.accounts) create(name, password);
  }

  Reply answer(const SeenRequest& request) {
    if (request.method != "POST") return {.status = 405};
    std::lock_guard lock(mutex_);
    if (request.target == "/auth/register") return sign_in(request, true);
    if (request.target == "/auth/login") return sign_in(request, false);
    // Points into tokens_, so it is valid only until that entry is erased. Null means no
    // Authorization header or an unknown token.
    const std::string* player = bearer(request);
    if (request.target == "/auth/logout") {
      if (!player) return error_reply(401, "bad-credentials");
      // A non-null player proves that the header exists. Only this token ends; others of the same
      // account keep working. player dangles from here on and must not be read.
      tokens_.erase(*request.header("Authorization"));
      return json_reply(200, Json::object());
    }
    if (request.target == "/auth/launch") {
      if (!player) return {.status = 401};
      // Comes after the token check, so a caller without a valid token gets 401 even when a launch
      // error is configured.
      if (options_.launch_error) return error_reply(403, *options_.launch_error);
      return json_reply(200, {{"code", random_hex(16)}});
    }
    if (request.target == "/report") return report(request, player);
    return {.status = 404};
  }

 private:
  struct Account {
    std::string name;
    std::string password;
    std::int64_t player_id;
  };

  // emplace keeps an existing entry, so a repeated name returns the first account with its old
  // password. The id is used up all the same: creating A, A and B gives A 1001 and B 1003.
  Account& create(const std::string& name, const std::string& password) {
    auto [it, _] = accounts_.emplace(name, Account{name, password, next_id_++});
    return it->second;
  }

  // The account name of a valid bearer token.
  const std::string* bearer(const SeenRequest& request) const {
    const std::string* header = request.header("Authorization");
    if (!header) return nullptr;
    // The whole header value is the key, prefix included, so the match is exact and "bearer" in
    // lower case is not found.
    const auto it = tokens_.find(*header);
    return it == tokens_.end() ? nullptr : &it->second;
  }

  Reply sign_in(const SeenRequest& request, bool register_new) {
    // With exceptions off, broken JSON becomes a discarded value, which is not an object and so
    // ends in the same 400 as a missing field.
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body.contains("password") || !body["name"].is_string() ||
        !body["password"].is_string())
      return error_reply(400, "bad-request");
    const std::string name = body["name"], password = body["password"];
    Account* account = nullptr;
    if (register_new) {
      // Must come before create, which would otherwise hand back the existing account and sign the
      // caller in without its password.
      if (accounts_.contains(name)) return error_reply(409, "name-taken");
      account = &create(name, password);
    } else {
      const auto it = accounts_.find(name);
      // An unknown name and a wrong password get the same answer.
      if (it == accounts_.end() || it->second.password != password) return error_reply(401, "bad-credentials");
      account = &it->second;
    }
    const std::string token = random_hex(24);
    // Stored with the prefix because bearer looks up the full header. Earlier tokens stay, so an
    // account can be signed in several times.
    tokens_["Bearer " + token] = account->name;
    return json_reply(200, {{"token", token}, {"name", account->name}, {"playerId", account->player_id}});
  }

  // Checks the token, then the size, then the syntax, so an oversized body is never parsed. Any
  // valid JSON passes, not only objects.
  Reply report(const SeenRequest& request, const std::string* player) {
    if (!player) return error_reply(401, "bad-credentials");
    if (request.body.size() > kReportCap) return error_reply(413, "report-too-large");
    if (Json::parse(request.body, nullptr, false).is_discarded()) return error_reply(400, "bad-request");
    // Counts before writing, so the first file is report-1.json and a failed write leaves a gap in
    // the numbers.
    ++reports_;
    if (options_.reports) {
      const auto path = *options_.reports / fmt::format("report-{}.json", reports_);
      if (!cv::write_file_atomic(path, request.body)) return {.status = 500};
    }
    return json_reply(200, {{"ok", true}});
  }

  // A reference, not a copy: the Options in main must outlive the service.
  const Options& options_;
  std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> tokens_;  // "Bearer {token}" to account name
  std::int64_t next_id_ = 1001;
  int reports_ = 0;
};

std::optional<Options> parse_arguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so a trailing name without one leads to the usage text.
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    // An account is split at its first colon: "bob:a:b" is name bob with password a:b. Without a
    // colon it falls through to the last branch and is refused.
    if (arg == "--port")
      options.port = static_cast<std::uint16_t>(std::stoul(value));
    else if (arg == "--cert")
      options.cert = value;
    else if (arg == "--key")
      options.key = value;
    else if (arg == "--launch-error")
      options.launch_error = value;
    else if (arg == "--reports")
      options.reports = value;
    else if (arg == "--account" && value.find(':') != std::string::npos)
      options.accounts.emplace_back(value.substr(0, value.find(':')), value.substr(value.find(':') + 1));
    else
      return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_arguments(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: moltrix-fake-api [--port N] [--cert PEM --key PEM] [--account NAME:PASSWORD]... "
                 "[--launch-error CODE] [--reports DIR]\n");
    return 2;
  }
  // Every thread inherits the blocked signals; the main thread takes them with sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Declared before the server, so it is destroyed after it; the handler holds it by reference.
  Service service(*options);
  const cv::testkit::CertPair cert{cv::testkit::read_text(options->cert), cv::testkit::read_text(options->key)};
  std::optional<cv::testkit::HttpsServer> server;
  try {
    server.emplace(cv::testkit::ServerOptions{.cert = cert, .port = options->port, .record = false});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "moltrix-fake-api: %s\n", e.what());
    return 1;
  }
  // Installed before the port is announced, so a client that waits for that line finds the handler
  // in place.
  server->handle([&](const SeenRequest& request) { return service.answer(request); });
  std::printf("listening on %u\n", static_cast<unsigned>(server->port()));
  // Output to a pipe is buffered in full, so without the flush a test waiting for the line would
  // hang.
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
