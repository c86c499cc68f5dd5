#pragma once
// A scripted HTTPS/1.1 server on loopback, in this process, for fault tests: each request is answered by the
// next scripted reply (or a handler), which can choose the status and headers, cut the body after some bytes,
// hold at a gate the test opens, or trickle the body. It records every request it saw.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "certs.hpp"
#include "net/client.hpp"

namespace cv::testkit {

// A point where the server stops until the test opens it. The test can wait until the server stands there,
// so nothing depends on sleeping.
class Gate {
 public:
  // True once the server has reached the gate `times` times (false after 10 s: the test failed).
  bool wait_reached(std::size_t times = 1);
  void open();
  // Server side: announces the arrival and waits until the gate is opened.
  void pass();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t reached_ = 0;
  bool opened_ = false;
};

struct Reply {
  int status = 200;
  net::Headers headers{};
  std::string body{};
  // Adds Content-Length for the body unless `headers` has one or the body is chunked.
  bool auto_length = true;
  bool chunked = false;
  // Closes the connection after this many body bytes.
  std::optional<std::size_t> cut_after{};
  // Stops at `hold` before the headers (hold_at empty) or after `hold_at` body bytes.
  std::shared_ptr<Gate> hold{};
  std::optional<std::size_t> hold_at{};
  // Sends the body in pieces of this size.
  std::size_t piece = 0;
  // Called before each piece with the body bytes sent so far: a slow host's pace, on the test's clock.
  std::function<void(std::size_t sent)> before_piece{};
};

struct SeenRequest {
  std::string method;
  std::string target;
  net::Headers headers{};
  std::string body{};
  std::vector<std::string> alpn_offered;  // what the client offered on this connection
  std::string tls_version;                // "TLSv1.2" or "TLSv1.3"

  const std::string* header(std::string_view name) const { return net::find_header(headers, name); }
};

enum class TlsVersions { any, tls12_only, tls13_only };

struct ServerOptions {
  CertPair cert = dev_cert();
  TlsVersions versions = TlsVersions::any;
  // Protocols the server picks from the client's ALPN offer, most preferred first.
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  std::string address = "127.0.0.1";  // or an IPv6 one ("::1")
  std::uint16_t port = 0;             // 0: any free port
  bool record = true;
};

class HttpsServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit HttpsServer(ServerOptions options = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://{address}:{port}{path}"
  std::string url(std::string_view path = "/") const;

  // Replies in the order given; once they are used up the handler answers, else 404.
  void push(Reply reply);
  void handle(Handler handler);

  std::vector<SeenRequest> requests() const;
  // TLS handshakes the server completed.
  int connections() const;

 private:
  struct Connection;
  void accept_loop();
  void serve(std::shared_ptr<Connection> connection);
  Reply next_reply(const SeenRequest& request);

  bool is_v6() const { return options_.address.find(':') != std::string::npos; }

  ServerOptions options_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int wake_ = -1;  // eventfd that ends the accept loop
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::vector<std::shared_ptr<Connection>> live_;
  std::vector<std::thread> threads_;
  int handshakes_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
};

}  // namespace cv::testkit
