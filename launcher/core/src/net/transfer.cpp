#include "net/transfer.hpp"

#include <algorithm>

#include "net/clock.hpp"
#include "net/lane.hpp"
#include "net/pool.hpp"
#include "text.hpp"
#include "url.hpp"

namespace cv::net {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Pool key: connections are only reused towards the same scheme, host and port.
std::string origin_of(const std::string& url) {
  const auto parsed = Url::parse(url);
  if (!parsed) return {};
  const Origin origin = parsed->origin();
  return fmt::format("{}|{}|{}|", origin.scheme, origin.host, origin.port ? std::to_string(*origin.port) : "");
}

ErrorKind kind_before_answer(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return ErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    default:
      return ErrorKind::other;
  }
}

constexpr std::string_view kSending = "error sending request for url";

// libcurl's form of addresses handed to it: "host:port:address,...", IPv6 ones in brackets.
std::string resolve_entry(std::string_view host, std::uint16_t port, const std::vector<std::string>& addresses) {
  std::string list;
  for (const std::string& address : addresses) {
    if (!list.empty()) list += ',';
    list += address.find(':') == std::string::npos ? address : "[" + address + "]";
  }
  return fmt::format("{}:{}:{}", host, port, list);
}

// The addresses of the name libcurl connects to, the proxy's or the host's, looked up here; none where it is an
// address already. The look-up has a limit of its own, so the connect time-out is left whole for the connection.
Result<Route> route_to(const Pool& pool, const Request& request) {
  const auto url = Url::parse(request.url);
  if (!url || !url->port()) return Route{};
  Route route{.addresses = {}, .proxy = proxy_for(url->host())};
  const std::string host = route.proxy ? route.proxy->host : url->host();
  const auto port = route.proxy ? route.proxy->port : url->port();
  if (host.empty() || !port || is_address(host)) return route;
  auto addresses = pool.settings.resolver.addresses(host, request.stop);
  if (!addresses) {
    Error error = std::move(addresses.error());
    if (error.code() == "cancelled") return fail(std::move(error));
    if (route.proxy) {
      const std::string detail = error.code() == kResolving ? error.render() : "Could not resolve proxy: " + host;
      error = Error::with_code(std::string(kProxyUnreachable), "proxy unreachable: " + detail, ErrorKind::other);
    }
    return fail(std::move(error).context(fmt::format("{} ({})", kSending, request.url)));
  }
  route.addresses = resolve_entry(host, *port, *addresses);
  return route;
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  for (const Header& header : headers)
    if (ascii_lower(header.name) == wanted) return &header.value;
  return nullptr;
}

struct Transfer::State {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Lane> lane;
  std::stop_token stop;
  struct Wake {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };
  std::optional<std::stop_callback<Wake>> on_stop;
  nanoseconds used{0};           // time spent in this transfer's waits, against the whole-request limit
  std::uint64_t body_taken = 0;  // body bytes handed over by the waits before the current one
  // Where the current low-speed window began: waiting time and body bytes taken by then.
  struct Window {
    nanoseconds from;
    std::uint64_t bytes;
  };
  std::optional<Window> window;

  ~State() {
    on_stop.reset();
    if (lane) pool->give_back(std::move(lane));
  }

  const ClientSettings& settings() const { return pool->settings; }

  Error failure(ErrorKind kind, std::string detail, std::string_view code = {}) const {
    const std::string_view what = lane->headers_done ? "error reading response body from url" : kSending;
    return Error::with_code(std::string(code), std::move(detail), kind)
        .context(fmt::format("{} ({})", what, lane->url));
  }

  // Through a proxy, the only name libcurl looks up and the only connection it makes are the proxy's; a proxy that
  // answered the tunnel request with a refusal was reached.
  bool proxy_failed() const {
    long tunnel_status = 0;
    curl_easy_getinfo(lane->easy, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
    return lane->proxied && tunnel_status == 0 &&
           (lane->result == CURLE_COULDNT_RESOLVE_PROXY || lane->result == CURLE_COULDNT_CONNECT);
  }

  Error transfer_error() const {
    if (lane->pin.refused) return failure(ErrorKind::connect, std::string(kPinMismatch));
    // libcurl words a header line beyond its limit as its own memory running out, which would read as this
    // machine's fault; only an answer at least that long can have reached the limit.
    if (lane->result == CURLE_OUT_OF_MEMORY && !lane->headers_done && lane->answer_bytes >= CURL_MAX_HTTP_HEADER)
      return failure(ErrorKind::other,
                     fmt::format("the host's answer was too large: a header line over {} bytes", CURL_MAX_HTTP_HEADER));
    std::string detail = lane->error_text[0] ? lane->error_text : curl_easy_strerror(lane->result);
    // libcurl no longer says why a connection failed (refused, unreachable); the system does.
    long os_errno = 0;
    if (lane->result == CURLE_COULDNT_CONNECT &&
        curl_easy_getinfo(lane->easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
      detail += ": " + os_error(static_cast<int>(os_errno)).render();
    if (proxy_failed()) return failure(ErrorKind::other, "proxy unreachable: " + detail, kProxyUnreachable);
    return failure(lane->headers_done ? ErrorKind::body : kind_before_answer(lane->result), std::move(detail));
  }

  // Whether the body keeps to the low-speed floor, judged as each window of waiting closes; the next window then
  // begins. Windows begin with the body, so the wait for the answer is not judged.
  bool keeps_speed() {
    const auto& floor = settings().low_speed;
    if (!floor || !lane->headers_done) return true;
    const std::uint64_t taken = body_taken + lane->taken;
    if (!window) window = Window{used, taken};
    if (used - window->from < floor->window) return true;
    const bool kept =
        static_cast<double>(taken - window->bytes) >=
        static_cast<double>(floor->bytes_per_second) * std::chrono::duration<double>(floor->window).count();
    window = Window{used, taken};
    return kept;
  }

  Error too_slow() const {
    const LowSpeed& floor = *settings().low_speed;
    return failure(ErrorKind::timeout,
                   fmt::format("transfer too slow: under {} bytes/s for {} s", floor.bytes_per_second,
                               duration_cast<std::chrono::seconds>(floor.window).count()));
  }

  // Drives the transfer until `ready()` holds, it has finished, the limit, the whole-request limit or the
  // low-speed floor passes, or the request is stopped. True when ready or finished; false when `limit` passed.
  template <class Ready>
  Result<bool> drive(Ready ready, nanoseconds limit) {
    const Clock& clock = *settings().clock;
    const auto started = clock.now();
    const nanoseconds used_before = used;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(lane->multi, &running) != CURLM_OK) return fail(failure(ErrorKind::other, "multi"));
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(lane->multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
          lane->finished = true;
          lane->result = message->data.result;
        }
      }
      used = used_before + (clock.now() - started);
      if (ready() || lane->finished) return true;
      if (stop.stop_requested()) return fail(Error::with_code("cancelled"));
      if (used >= settings().request_timeout)
        return fail(failure(ErrorKind::timeout,
                            fmt::format("operation timed out after {} s",
                                        duration_cast<std::chrono::seconds>(settings().request_timeout).count())));
      if (!keeps_speed()) return fail(too_slow());
      const nanoseconds waited = used - used_before;
      if (waited >= limit) return false;
      nanoseconds until = std::min(limit - waited, settings().request_timeout - used);
      if (window) until = std::min(until, window->from + settings().low_speed->window - used);
      const auto wait = duration_cast<milliseconds>(clock.real(until)) + milliseconds(1);
      curl_multi_poll(lane->multi, nullptr, 0, static_cast<int>(std::min<milliseconds::rep>(wait.count(), 1000)),
                      nullptr);
    }
  }
};

Transfer::Transfer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Transfer::Transfer(Transfer&&) noexcept = default;
Transfer& Transfer::operator=(Transfer&&) noexcept = default;
Transfer::~Transfer() = default;

Result<Transfer> Transfer::start(std::shared_ptr<Pool> pool, const Request& request) {
  auto state = std::make_unique<State>();
  state->pool = std::move(pool);
  state->lane = state->pool->take(origin_of(request.url));
  if (!state->lane->easy || !state->lane->multi) return fail("cannot make a request handle");
  const Route route = CV_TRY(route_to(*state->pool, request));
  CV_TRY(configure(*state->lane, *state->pool, request, route));
  state->stop = request.stop;
  state->on_stop.emplace(state->stop, State::Wake{state->lane->multi});
  return Transfer(std::move(state));
}

int Transfer::status() const { return state_->lane->status; }
const Headers& Transfer::headers() const { return state_->lane->headers; }

Result<Outcome> Transfer::wait_headers(nanoseconds limit) {
  Lane& lane = *state_->lane;
  const bool done = CV_TRY(state_->drive([&] { return lane.headers_done; }, limit));
  if (!done) return Outcome::limit;
  if (lane.headers_done) return Outcome::ready;
  if (lane.result != CURLE_OK) return fail(state_->transfer_error());
  return fail(state_->failure(ErrorKind::other, "connection closed before an answer"));
}

Result<Outcome> Transfer::take_pieces(const std::function<void(std::string_view)>& take, nanoseconds limit) {
  Lane& lane = *state_->lane;
  if (!lane.headers_done) {
    auto headers = wait_headers(limit);
    if (!headers || *headers != Outcome::ready) return headers;
  }
  lane.sink = &take;
  lane.taken = 0;
  if (lane.paused) {
    lane.paused = false;
    curl_easy_pause(lane.easy, CURLPAUSE_CONT);  // may hand the held bytes to the sink at once
  }
  auto done = state_->drive([&] { return lane.taken > 0; }, limit);
  lane.sink = nullptr;
  state_->body_taken += lane.taken;
  if (!done) return fail(std::move(done.error()));
  if (!*done) return Outcome::limit;
  if (lane.taken > 0) return Outcome::ready;
  if (lane.result != CURLE_OK) return fail(state_->transfer_error());
  return Outcome::end;
}

Result<Outcome> Transfer::next_piece(std::string& piece, nanoseconds limit) {
  piece.clear();
  return take_pieces([&](std::string_view bytes) { piece += bytes; }, limit);
}

Result<std::string> Transfer::read_to_end(std::uint64_t cap) {
  std::string body, piece;
  for (;;) {
    const Outcome outcome = CV_TRY(next_piece(piece));
    if (outcome == Outcome::end) return body;
    if (body.size() + piece.size() > cap)
      return fail(state_->failure(ErrorKind::body, fmt::format("response body exceeds {} bytes", cap)));
    body += piece;
  }
}

}  // namespace cv::net
