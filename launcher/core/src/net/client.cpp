#include "net/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>

#include "text.hpp"
#include "url.hpp"

namespace cv::net {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A wait for the body ends once this much has been taken; libcurl holds the rest until the next wait.
constexpr std::size_t kPieceCap = 256 * 1024;

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  nanoseconds real(nanoseconds span) const override { return span; }
};

bool init_curl() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::string_view trim_ows(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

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

// A control byte in a header (a line break above all) would let the value write headers or requests of its own.
bool is_header_safe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7f; });
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  for (const Header& header : headers)
    if (ascii_lower(header.name) == wanted) return &header.value;
  return nullptr;
}

bool sleep_for(nanoseconds delay, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

bool Clock::sleep_until(std::chrono::steady_clock::time_point at, std::stop_token stop) const {
  for (auto now = this->now(); now < at; now = this->now())
    if (!sleep_for(real(at - now), stop)) return false;
  return !stop.stop_requested();
}

// The statics here are never destroyed: a detached probe may still fetch while the process ends.
std::shared_ptr<const Clock> real_clock() {
  static const auto& clock = *new const std::shared_ptr<const Clock>(std::make_shared<const RealClock>());
  return clock;
}

// One easy handle driven by a multi handle of its own; the multi handle keeps its idle connection between
// transfers. A lane serves one transfer at a time.
struct Lane {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  std::string origin;
  PinCheck pin;

  // State of the current transfer.
  std::string url;
  curl_slist* request_headers = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  int status = 0;
  Headers headers;
  bool headers_done = false;
  // Takes the body's bytes during a wait for them; outside such a wait, libcurl holds them.
  const std::function<void(std::string_view)>* sink = nullptr;
  std::size_t taken = 0;  // bytes the current wait has handed to the sink
  bool paused = false;
  bool attached = false;
  bool finished = false;
  CURLcode result = CURLE_OK;

  Lane() {
    // Each lane keeps at most one idle connection: the pool decides how many lanes stay.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Lane() {
    detach();
    curl_slist_free_all(request_headers);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  void detach() {
    if (attached) curl_multi_remove_handle(multi, easy);
    attached = false;
  }
};

struct Client::Pool {
  ClientSettings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex mutex;
  std::map<std::string, std::vector<std::unique_ptr<Lane>>> idle;

  explicit Pool(ClientSettings s) : settings(std::move(s)) {}
  ~Pool() {
    idle.clear();  // every lane before the share they use
    if (share) curl_share_cleanup(share);
  }

  std::unique_ptr<Lane> take(const std::string& origin) {
    {
      std::lock_guard lock(mutex);
      auto& lanes = idle[origin];
      if (!lanes.empty()) {
        auto lane = std::move(lanes.back());
        lanes.pop_back();
        return lane;
      }
    }
    auto lane = std::make_unique<Lane>();
    lane->origin = origin;
    lane->pin.config = &settings.tls;
    return lane;
  }

  void give_back(std::unique_ptr<Lane> lane) {
    lane->detach();
    std::lock_guard lock(mutex);
    auto& lanes = idle[lane->origin];
    if (lanes.size() < settings.max_idle_per_host) lanes.push_back(std::move(lane));
  }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
  static_cast<Client::Pool*>(pool)->share_locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* pool) {
  static_cast<Client::Pool*>(pool)->share_locks[data].unlock();
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* lane) {
  return apply_tls(ssl_ctx, static_cast<Lane*>(lane)->pin) ? CURLE_OK : CURLE_SSL_CONNECT_ERROR;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& lane = *static_cast<Lane*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (an interim 1xx answer may come first).
    lane.headers.clear();
    const auto blank = line.find(' ');
    lane.status = blank == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
  } else if (trim_ows(line).empty()) {
    if (lane.status >= 200) lane.headers_done = true;
  } else if ((line.front() == ' ' || line.front() == '\t') && !lane.headers.empty()) {
    lane.headers.back().value += ' ';
    lane.headers.back().value += trim_ows(line);
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    lane.headers.push_back(
        {std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& lane = *static_cast<Lane*>(user);
  if (!lane.sink || lane.taken >= kPieceCap) {
    lane.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  (*lane.sink)(std::string_view(data, size * count));
  lane.taken += size * count;
  return size * count;
}

[[nodiscard]] Status configure(Lane& lane, const Client::Pool& pool, const Request& request) {
  const ClientSettings& s = pool.settings;
  CURL* h = lane.easy;
  curl_easy_reset(h);
  curl_slist_free_all(lane.request_headers);
  lane.request_headers = nullptr;
  lane.url = request.url;
  lane.error_text[0] = '\0';
  lane.status = 0;
  lane.headers.clear();
  lane.headers_done = lane.paused = lane.finished = false;
  lane.sink = nullptr;
  lane.taken = 0;
  lane.result = CURLE_OK;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, pool.share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, lane.error_text);
  // Every server is reached over TLS with the pin; plain HTTP would bypass it.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Our verifier decides (installed in on_ssl_context); no authority, no host name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &lane);
  // ALPN is part of the TLS configuration and set on the context.
  curl_easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 0L);
  if (s.http11_only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &lane);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &lane);

  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
    // No "Expect: 100-continue" round trip before larger bodies.
    lane.request_headers = curl_slist_append(lane.request_headers, "Expect:");
  }
  if (request.method != (request.body ? "POST" : "GET"))
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  for (const Header& header : request.headers) {
    const std::string line = header.name + ": " + header.value;
    lane.request_headers = curl_slist_append(lane.request_headers, line.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lane.request_headers);

  if (curl_multi_add_handle(lane.multi, h) != CURLM_OK) return fail("cannot start the request");
  lane.attached = true;
  return {};
}

}  // namespace

struct Transfer::State {
  std::shared_ptr<Client::Pool> pool;
  std::unique_ptr<Lane> lane;
  std::stop_token stop;
  struct Wake {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };
  std::optional<std::stop_callback<Wake>> on_stop;
  nanoseconds used{0};  // time spent in this transfer's waits, against the whole-request limit

  ~State() {
    on_stop.reset();
    if (lane) pool->give_back(std::move(lane));
  }

  const ClientSettings& settings() const { return pool->settings; }

  Error failure(ErrorKind kind, std::string detail) const {
    const char* what = lane->headers_done ? "error reading response body from url" : "error sending request for url";
    return Error(std::move(detail), kind).context(fmt::format("{} ({})", what, lane->url));
  }

  Error transfer_error() const {
    if (lane->pin.refused) return failure(ErrorKind::connect, std::string(kPinMismatch));
    std::string detail = lane->error_text[0] ? lane->error_text : curl_easy_strerror(lane->result);
    // libcurl no longer says why a connection failed (refused, unreachable); the system does.
    long os_errno = 0;
    if (lane->result == CURLE_COULDNT_CONNECT &&
        curl_easy_getinfo(lane->easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
      detail += ": " + os_error(static_cast<int>(os_errno)).render();
    return failure(lane->headers_done ? ErrorKind::body : kind_before_answer(lane->result), std::move(detail));
  }

  // Drives the transfer until `ready()` holds, it has finished, the limit or the whole-request limit passes,
  // or the request is stopped. True when ready or finished; false when `limit` passed.
  template <class Ready>
  [[nodiscard]] Result<bool> drive(Ready ready, nanoseconds limit) {
    const Clock& clock = *settings().clock;
    const auto started = clock.now();
    const nanoseconds budget = settings().request_timeout - used;
    const bool budget_first = budget <= limit;
    const auto deadline = started + std::min(limit, budget);
    auto account = [&] { used += clock.now() - started; };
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
      if (ready() || lane->finished) {
        account();
        return true;
      }
      if (stop.stop_requested()) {
        account();
        return fail(Error::with_code("cancelled"));
      }
      const auto now = clock.now();
      if (now >= deadline) {
        account();
        if (!budget_first) return false;
        return fail(failure(ErrorKind::timeout,
                            fmt::format("operation timed out after {} s",
                                        duration_cast<std::chrono::seconds>(settings().request_timeout).count())));
      }
      const auto wait = duration_cast<milliseconds>(clock.real(deadline - now)) + milliseconds(1);
      curl_multi_poll(lane->multi, nullptr, 0, static_cast<int>(std::min<milliseconds::rep>(wait.count(), 1000)),
                      nullptr);
    }
  }
};

Transfer::Transfer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Transfer::Transfer(Transfer&&) noexcept = default;
Transfer& Transfer::operator=(Transfer&&) noexcept = default;
Transfer::~Transfer() = default;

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

Result<Client> Client::make(ClientSettings settings) {
  if (!init_curl()) return fail("cannot initialise libcurl");
  if (!settings.tls.verifier) return fail("no certificate verifier");
  auto pool = std::make_shared<Pool>(std::move(settings));
  pool->share = curl_share_init();
  if (!pool->share) return fail("cannot make the connection share");
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return Client(std::move(pool));
}

Result<Transfer> Client::start(Request request) const {
  for (const Header& header : request.headers)
    if (!is_header_safe(header.name) || !is_header_safe(header.value))
      return fail(
          Error("invalid header value").context(fmt::format("error building request for url ({})", request.url)));
  auto state = std::make_unique<Transfer::State>();
  state->pool = pool_;
  state->lane = pool_->take(origin_of(request.url));
  if (!state->lane->easy || !state->lane->multi) return fail("cannot make a request handle");
  CV_TRY(configure(*state->lane, *pool_, request));
  state->stop = request.stop;
  state->on_stop.emplace(state->stop, Transfer::State::Wake{state->lane->multi});
  return Transfer(std::move(state));
}

Result<Reply> Client::send(Request request, std::uint64_t cap) const {
  auto transfer = CV_TRY(start(std::move(request)));
  CV_TRY(transfer.wait_headers());
  Reply reply{transfer.status(), transfer.headers(), {}};
  reply.body = CV_TRY(transfer.read_to_end(cap));
  return reply;
}

Result<Client> client() {
  auto tls = CV_TRY(tls_config());
  return Client::make({.tls = std::move(tls)});
}

Result<Client> download_client() {
  auto tls = CV_TRY(tls_config());
  tls.alpn = {"http/1.1"};
  // One connection per chunk request: parallel chunks run over parallel connections, never multiplexed.
  return Client::make({.tls = std::move(tls), .http11_only = true, .max_idle_per_host = 32});
}

std::string status_text(int status) {
  static const auto& kReasons = *new const std::map<int, std::string_view>{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto it = kReasons.find(status);
  return it == kReasons.end() ? std::to_string(status) : fmt::format("{} {}", status, it->second);
}

Error status_error(int status, std::string_view url) {
  return Error(fmt::format("HTTP status {} for url ({})", status_text(status), url), ErrorKind::status, status);
}

}  // namespace cv::net
