#pragma once
// TCP relays on loopback for tests: an HTTP proxy that tunnels each CONNECT request to this machine, whatever host
// it names, and a far link that reaches a local server only after a delay, as a host far away does.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs.hpp"

namespace cv::testkit {

class Relay {
 public:
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return port_; }

 protected:
  Relay();
  // Ends every connection; a subclass calls it first in its destructor.
  void stop();
  // Serves one accepted connection: returns the upstream socket to relay to, or none to close it.
  virtual Fd open_upstream(int client) = 0;

 private:
  void accept_loop();
  void serve(int client);

  Fd listener_;
  Fd wake_;  // eventfd: the relay is going
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<int> live_;  // accepted sockets still in use
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

class ConnectProxy final : public Relay {
 public:
  ConnectProxy() = default;
  ~ConnectProxy() { stop(); }
  // The "host:port" of every CONNECT request so far.
  std::vector<std::string> targets() const;

 private:
  Fd open_upstream(int client) override;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
};

class FarLink final : public Relay {
 public:
  // Each connection reaches `port` on 127.0.0.1 `delay` after the client connected: its first answer comes that
  // late.
  FarLink(std::uint16_t port, std::chrono::milliseconds delay) : to_(port), delay_(delay) {}
  ~FarLink() { stop(); }

 private:
  Fd open_upstream(int client) override;
  std::uint16_t to_;
  std::chrono::milliseconds delay_;
};

}  // namespace cv::testkit
