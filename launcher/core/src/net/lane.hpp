#pragma once
// Inside the client: one libcurl handle with the state of the transfer it serves.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "net/proxy.hpp"
#include "net/tls.hpp"
#include "net/transfer.hpp"

namespace cv::net {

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
  curl_slist* host_addresses = nullptr;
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
  std::uint64_t answer_bytes = 0;  // application data the connection received for this request, TLS framing included
  bool proxied = false;            // the request goes through a proxy named in the environment

  Lane() {
    // Each lane keeps at most one idle connection: the pool decides how many lanes stay.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Lane() {
    detach();
    curl_slist_free_all(request_headers);
    curl_slist_free_all(host_addresses);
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

// Where a request connects: through the proxy from the environment or straight, and the addresses of the name it
// connects to as libcurl takes them ("host:port:address,..."), empty for an address.
struct Route {
  std::string addresses;
  std::optional<Proxy> proxy;
};

// Sets the lane up for the request and starts it on the lane's multi handle.
Status configure(Lane& lane, const Pool& pool, const Request& request, const Route& route);

}  // namespace cv::net
