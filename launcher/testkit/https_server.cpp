/*
 * Runs a scripted HTTPS server on threads inside the test process. An acceptor thread gives each
 * connection a thread of its own, which does the TLS handshake, then reads requests in turn and
 * answers from the script queue, the handler or a plain 404. A reply can be chunked, split, cut
 * short or held at a Gate until the test opens it. One server mutex guards the script, the
 * records, the live connections, the gates and the stopping flag. Shutdown has to stop the
 * acceptor, shut the sockets and open the gates before it joins the connection threads.
 */
#include "https_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <stdexcept>

#include "net/status.hpp"
#include "text.hpp"

namespace cv::testkit {
namespace {

SSL_CTX* as_ctx(void* p) { return static_cast<SSL_CTX*>(p); }

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("https server: ") + what);
}

bool write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    // The socket blocks, so a result of zero or less means that the connection has ended or
    // failed, not that the call should be repeated.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Parses "METHOD target HTTP/1.1" and the header lines of one request head.
SeenRequest parse_head(std::string_view head) {
  SeenRequest request;
  std::size_t line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  // For "GET /feed HTTP/1.1" a is 3 and b is 9, so the target is the 5 characters from index 4.
  const auto a = first.find(' ');
  const auto b = first.find(' ', a + 1);
  request.method = std::string(first.substr(0, a));
  request.target = std::string(first.substr(a + 1, b - a - 1));
  // The head comes without its closing blank line, so the last header has no CRLF; find then gives
  // npos and substr takes the rest.
  while (line_end != std::string_view::npos && line_end + 2 < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end - start);
    if (const auto colon = line.find(':'); colon != std::string_view::npos)
      request.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return request;
}

std::string response_head(const Reply& reply) {
  std::string status = net::status_text(reply.status);
  if (status.find(' ') == std::string::npos) status += " Unknown";
  std::string head = "HTTP/1.1 " + status + "\r\n";
  for (const auto& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
  // Adds at most one framing header. A Content-Length from the script is kept even when it
  // disagrees with the body, and with auto_length off none is added.
  if (reply.chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else if (reply.auto_length && !net::find_header(reply.headers, "Content-Length"))
    head += fmt::format("Content-Length: {}\r\n", reply.body.size());
  return head + "\r\n";
}

bool write_piece(SSL* ssl, const Reply& reply, std::string_view bytes) {
  if (!reply.chunked) return write_all(ssl, bytes);
  // A chunk is its size in hex, CRLF, the bytes and CRLF; 26 bytes are announced as 1a.
  return write_all(ssl, fmt::format("{:x}\r\n", bytes.size())) && write_all(ssl, bytes) && write_all(ssl, "\r\n");
}

// Writes the answer as scripted; false when the client went away.
bool send_reply(SSL* ssl, const Reply& reply) {
  // Without hold_at the client gets nothing until the gate opens; with it, the head and that many
  // body bytes go out first.
  if (reply.hold && !reply.hold_at) reply.hold->pass();
  if (!write_all(ssl, response_head(reply))) return false;
  const std::size_t limit = std::min(reply.body.size(), reply.cut_after.value_or(reply.body.size()));
  bool held = !reply.hold || !reply.hold_at;
  std::size_t pos = 0;
  for (;;) {
    // Tested before the limit, so a hold_at equal to the limit still holds after the last byte;
    // one beyond it is never reached.
    if (!held && pos == *reply.hold_at) {
      reply.hold->pass();
      held = true;
    }
    if (pos >= limit) break;
    // With a 10-byte body, piece 4 and hold_at 6, the pieces are bytes 0-4, 4-6 and, once the gate
    // has opened, 6-10.
    std::size_t end = limit;
    if (!held) end = std::min(end, *reply.hold_at);
    if (reply.piece) end = std::min(end, pos + reply.piece);
    if (reply.before_piece) reply.before_piece(pos);
    if (!write_piece(ssl, reply, std::string_view(reply.body).substr(pos, end - pos))) return false;
    pos = end;
  }
  // A cut answer goes without the final zero chunk, so the client can tell that it is incomplete.
  if (reply.chunked && !reply.cut_after) return write_all(ssl, "0\r\n\r\n");
  return true;
}

}  // namespace

// Shared by the serving thread and the live list; once done is set, fd is closed and its number
// may belong to something else.
struct HttpsServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::vector<std::string> alpn_offered;
  std::atomic<bool> done{false};
};

namespace {

int alpn_select(SSL* ssl, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                unsigned int in_length, void* server_options) {
  auto& seen = *static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl));
  const auto& preferred = static_cast<const ServerOptions*>(server_options)->alpn;
  std::vector<std::pair<const unsigned char*, unsigned char>> offered;
  // Each name follows its length byte: 2 and "h2", then 8 and "http/1.1", puts i at 0, 3 and 12.
  for (unsigned int i = 0; i < in_length; i += 1u + in[i]) {
    offered.emplace_back(in + i + 1, in[i]);
    seen.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
  }
  // The server's order of preference decides, not the client's. The chosen name is returned as a
  // pointer into the client's list, so nothing is copied.
  for (const std::string& want : preferred)
    for (const auto& [name, length] : offered)
      if (std::string_view(reinterpret_cast<const char*>(name), length) == want) {
        *out = name;
        *out_length = length;
        return SSL_TLSEXT_ERR_OK;
      }
  // With no common name the handshake goes on without ALPN.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

bool Gate::wait_reached(std::size_t times) {
  std::unique_lock lock(mutex_);
  // Counts arrivals, not threads still waiting, so it also holds after the gate has opened.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reached_ >= times; });
}

void Gate::open() {
  std::lock_guard lock(mutex_);
  opened_ = true;
  changed_.notify_all();
}

void Gate::pass() {
  std::unique_lock lock(mutex_);
  // Counted before the wait, so a test can see the arrival and then open the gate. Passing does
  // not close it again, so later arrivals go straight through.
  ++reached_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return opened_; });
}

HttpsServer::HttpsServer(ServerOptions options) : options_(std::move(options)) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test process
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx != nullptr, "context");
  ctx_ = ctx;
  const int low = options_.versions == TlsVersions::tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION;
  const int high = options_.versions == TlsVersions::tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(ctx, low);
  SSL_CTX_set_max_proto_version(ctx, high);
  BIO* cert_bio = BIO_new_mem_buf(options_.cert.cert_pem.data(), static_cast<int>(options_.cert.cert_pem.size()));
  X509* leaf = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  check(leaf && SSL_CTX_use_certificate(ctx, leaf) == 1, "certificate");
  // The context took its own reference to the leaf, so this one is released. The certificates
  // after it form the chain, and add0 hands their ownership to the context.
  X509_free(leaf);
  while (X509* chain = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr)) SSL_CTX_add0_chain_cert(ctx, chain);
  // The loop ends on a read that fails at the end of the PEM; its queued error could be mistaken
  // for that of a later call.
  ERR_clear_error();
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(options_.cert.key_pem.data(), static_cast<int>(options_.cert.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  check(key && SSL_CTX_use_PrivateKey(ctx, key) == 1, "key");
  EVP_PKEY_free(key);
  BIO_free(key_bio);
  // The callback keeps a pointer to options_, which therefore has to stay in place as long as the
  // context is used.
  SSL_CTX_set_alpn_select_cb(ctx, alpn_select, &options_);

  const bool v6 = is_v6();
  listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener_ >= 0, "socket");
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Keeps the IPv6 socket off IPv4, where another server may then use the same port number.
  if (v6) ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_port = htons(options_.port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  check(v6 ? ::inet_pton(AF_INET6, options_.address.c_str(), &address6.sin6_addr) == 1
           : ::inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) == 1,
        "address");
  auto* bound = v6 ? reinterpret_cast<sockaddr*>(&address6) : reinterpret_cast<sockaddr*>(&address);
  socklen_t length = v6 ? sizeof address6 : sizeof address;
  check(::bind(listener_, bound, length) == 0, "bind");
  check(::listen(listener_, 64) == 0, "listen");
  ::getsockname(listener_, bound, &length);
  // getsockname has refilled the address, so this is the port really bound, even when port 0 was
  // asked for.
  port_ = ntohs(v6 ? address6.sin6_port : address.sin_port);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because the thread uses listener_ and wake_, and a failed check above would
  // otherwise destroy a joinable thread and end the process.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The acceptor polls without a timeout, so this write is what wakes it to stop.
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // Joined before the lists are walked, so no connection can be added to them afterwards.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Sockets first: an answer held at a gate sends nothing more once the server has gone.
    for (auto& connection : live_)
      if (!connection->done) ::shutdown(connection->fd, SHUT_RDWR);
    for (auto& gate : gates_) gate->open();
    // The threads are joined outside the lock, because serve takes mutex_ before it ends and would
    // deadlock with a join under it.
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  ::close(listener_);
  ::close(wake_);
  SSL_CTX_free(as_ctx(ctx_));
}

std::string HttpsServer::url(std::string_view path) const {
  const std::string host = is_v6() ? "[" + options_.address + "]" : options_.address;
  return fmt::format("https://{}:{}{}", host, port_, path);
}

void HttpsServer::push(Reply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void HttpsServer::handle(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<SeenRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

int HttpsServer::connections() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

void HttpsServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // small scripted writes go out at once
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    std::lock_guard lock(mutex_);
    // Forget connections that have ended, so a long-running server does not pile them up.
    std::erase_if(live_, [](const auto& c) { return c->done.load(); });
    live_.push_back(connection);
    // The captured pointer keeps the Connection alive after it has been dropped from live_.
    threads_.emplace_back([this, connection] { serve(connection); });
  }
}

Reply HttpsServer::next_reply(const SeenRequest& request) {
  Reply reply;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (options_.record) seen_.push_back(request);
    // Scripted replies go out first, in the order pushed; the handler is asked only when the queue
    // is empty.
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    } else if (handler_) {
      handler = handler_;
    } else {
      reply.status = 404;
    }
  }
  // Called without the lock, so the handler may itself use push or requests, and a slow one does
  // not stall other connections.
  if (handler) reply = handler(request);
  if (reply.hold) {
    std::lock_guard lock(mutex_);
    gates_.push_back(reply.hold);
    // The destructor opens only the gates listed by then; one added later would hold this thread,
    // and the join, for good.
    if (stopping_) reply.hold->open();
  }
  return reply;
}

void HttpsServer::serve(std::shared_ptr<Connection> connection) {
  SSL* ssl = SSL_new(as_ctx(ctx_));
  SSL_set_fd(ssl, connection->fd);
  // Set before the handshake, since alpn_select fills this list during SSL_accept.
  SSL_set_app_data(ssl, &connection->alpn_offered);
  bool clean_close = false;
  if (SSL_accept(ssl) == 1) {
    {
      std::lock_guard lock(mutex_);
      ++handshakes_;
    }
    const std::string version = SSL_get_version(ssl);
    std::string buffer;
    char chunk[16384];
    auto fill = [&] {
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    for (;;) {
      std::size_t head_end;
      bool open = true;
      // The buffer may already hold the next request, so it is searched before anything is read;
      // open turns false when the client has gone.
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos && (open = fill())) {
      }
      if (!open) break;
      SeenRequest request = parse_head(std::string_view(buffer).substr(0, head_end));
      buffer.erase(0, head_end + 4);
      const std::string* length_header = request.header("Content-Length");
      // A request without Content-Length is taken to have no body.
      const std::size_t length = length_header ? std::stoull(*length_header) : 0;
      while (buffer.size() < length && (open = fill())) {
      }
      if (!open) break;
      request.body = buffer.substr(0, length);
      // Bytes past the body belong to the next request on this connection and stay in the buffer.
      buffer.erase(0, length);
      request.alpn_offered = connection->alpn_offered;
      request.tls_version = version;
      const std::string* client_connection = request.header("Connection");
      const bool client_closes = client_connection && ascii_lower(*client_connection) == "close";

      Reply reply = next_reply(request);
      if (!send_reply(ssl, reply)) break;
      if (reply.cut_after || client_closes) {
        clean_close = !reply.cut_after;
        break;
      }
    }
  }
  // After a cut answer no close_notify is sent, so the client sees a broken stream and not an
  // orderly end.
  if (clean_close) SSL_shutdown(ssl);
  SSL_free(ssl);
  std::lock_guard lock(mutex_);  // the destructor shuts live sockets down under this lock
  ::close(connection->fd);
  // Set under the same lock as the close, so the destructor cannot shut down a descriptor number
  // that has been reused.
  connection->done = true;
}

}  // namespace cv::testkit
