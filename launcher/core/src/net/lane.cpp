#include "net/lane.hpp"

#include <openssl/ssl.h>

#include "net/pool.hpp"

namespace cv::net {
namespace {

// A wait for the body ends once this much has been taken; libcurl holds the rest until the next wait.
constexpr std::size_t kPieceCap = 256 * 1024;

std::string_view trim_ows(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Counts what the connection receives as application data, so that a failure before the answer's headers can
// tell an answer beyond libcurl's header limit from memory running out.
void on_tls_record(int sent, int, int content_type, const void* data, std::size_t size, SSL*, void* lane) {
  const auto* header = static_cast<const unsigned char*>(data);
  if (sent || content_type != SSL3_RT_HEADER || size < SSL3_RT_HEADER_LENGTH || header[0] != SSL3_RT_APPLICATION_DATA)
    return;
  static_cast<Lane*>(lane)->answer_bytes += (header[3] << 8) | header[4];
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* lane) {
  SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(ssl_ctx), on_tls_record);
  SSL_CTX_set_msg_callback_arg(static_cast<SSL_CTX*>(ssl_ctx), lane);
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

}  // namespace

Status configure(Lane& lane, const Pool& pool, const Request& request, const Route& route) {
  const ClientSettings& s = pool.settings;
  CURL* h = lane.easy;
  curl_easy_reset(h);
  curl_slist_free_all(lane.request_headers);
  lane.request_headers = nullptr;
  curl_slist_free_all(lane.host_addresses);
  lane.host_addresses = nullptr;
  lane.url = request.url;
  lane.error_text[0] = '\0';
  lane.status = 0;
  lane.headers.clear();
  lane.headers_done = lane.paused = lane.finished = false;
  lane.sink = nullptr;
  lane.taken = 0;
  lane.result = CURLE_OK;
  lane.answer_bytes = 0;
  lane.proxied = route.proxy.has_value();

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
  // The proxy chosen for this request, or none: libcurl reads neither proxy variable of the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, route.proxy ? route.proxy->url.c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (!route.addresses.empty()) {
    lane.host_addresses = curl_slist_append(nullptr, route.addresses.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, lane.host_addresses);
  }
  // Where libcurl still looks a name up itself (a proxy text it reads otherwise), a stop or a time-out leaves its
  // look-up behind instead of waiting for it.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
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

}  // namespace cv::net
