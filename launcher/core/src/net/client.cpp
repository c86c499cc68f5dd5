/*
 * Builds clients over libcurl and runs requests through them. Client::make starts libcurl, creates
 * the pool and attaches a share for TLS sessions and DNS entries, guarded by the pool's own locks.
 * start refuses unsafe headers before it hands the request to a Transfer on that pool, and send
 * drives such a Transfer from headers to the end of the body. client and download_client differ
 * only in the settings they pass to make.
 */
#include "net/client.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "net/pool.hpp"

namespace cv::net {
namespace {

// The static makes the global set-up run once even when threads race here; a failure is
// remembered, so later calls fail too.
bool init_curl() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// A control byte in a header (a line break above all) would let the value write headers or requests of its own.
bool is_header_safe(std::string_view text) {
  // Where char is signed, bytes from 0x80 up are negative; the c >= 0 test lets them pass instead
  // of counting them as control bytes.
  return std::none_of(text.begin(), text.end(), [](char c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7f; });
}

// libcurl names the kind of data, which picks the lock, so DNS lookups do not wait for TLS
// sessions. The access mode is ignored: readers take the lock just as writers do.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
  static_cast<Pool*>(pool)->share_locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* pool) { static_cast<Pool*>(pool)->share_locks[data].unlock(); }

}  // namespace

Result<Client> Client::make(ClientSettings settings) {
  if (!init_curl()) return fail("cannot initialise libcurl");
  if (!settings.tls.verifier) return fail("no certificate verifier");
  auto pool = std::make_shared<Pool>(std::move(settings));
  pool->share = curl_share_init();
  if (!pool->share) return fail("cannot make the connection share");
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  // A raw pointer is enough for the callbacks: the Pool stays at one heap address however often
  // the Client is copied or moved.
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
  return Transfer::start(pool_, request);
}

Result<Reply> Client::send(Request request, std::uint64_t cap) const {
  auto transfer = CV_TRY(start(std::move(request)));
  CV_TRY(transfer.wait_headers());
  Reply reply{transfer.status(), transfer.headers(), {}};
  reply.body = CV_TRY(transfer.read_to_end(cap));
  return reply;
}

const ClientSettings& Client::settings() const { return pool_->settings; }

Result<Client> client() {
  auto tls = CV_TRY(tls_config());
  return Client::make({.tls = std::move(tls)});
}

Result<ClientSettings> download_settings() {
  auto tls = CV_TRY(tls_config());
  tls.alpn = {"http/1.1"};
  // One connection per chunk request: parallel chunks run over parallel connections, never multiplexed.
  return ClientSettings{.tls = std::move(tls),
                        .request_timeout = kNoLimit,
                        .low_speed = kChunkLowSpeed,
                        .http11_only = true,
                        .max_idle_per_host = 32};
}

Result<Client> download_client() { return Client::make(CV_TRY(download_settings())); }

}  // namespace cv::net
