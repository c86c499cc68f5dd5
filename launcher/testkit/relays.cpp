/*
 * Relays TCP connections on loopback, with one thread that accepts and one for each client. serve
 * asks open_upstream for the other end and copies bytes until a side closes; ConnectProxy reads a
 * CONNECT request first, while FarLink waits before it connects. mutex_ guards the list of live
 * clients and the recorded targets, and stop() ends all the threads.
 */
#include "relays.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace cv::testkit {
namespace {

// Once this many bytes are in, reading stops even if the header's end has not come.
constexpr std::size_t kRequestCap = 8192;

sockaddr_in loopback(std::uint16_t port) {
  return {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
}

Fd connect_loopback(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = loopback(port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return Fd();
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the test
    // program.
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Copies both ways until either side ends.
void copy_both_ways(int a, int b) {
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error also sets revents, and recv then reports it as an end.
      if (!fds[i].revents) continue;
      const auto got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0 || !send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
    }
  }
}

}  // namespace

Relay::Relay() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), wake_(::eventfd(0, EFD_CLOEXEC)) {
  // Port 0 lets the kernel choose; getsockname below reads the choice back into `address`.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (!listener_ || !wake_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_.get(), 64) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot start the test relay");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void Relay::stop() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  // Once the acceptor has ended, threads_ no longer grows and can be walked without the lock.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Wakes threads blocked on their client. The lock must be released before the joins, because
    // serve takes it to remove its client.
    for (const int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
}

void Relay::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Listed before its thread starts, so that serve finds it to erase.
    live_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void Relay::serve(int client) {
  {
    // Declared before the lock, so it closes the descriptor last, after the erase. stop() thus
    // cannot shut down a number that has since been reused for something else.
    const Fd owned(client);
    if (const Fd upstream = open_upstream(client)) copy_both_ways(client, upstream.get());
    std::lock_guard lock(mutex_);
    std::erase(live_, client);
  }
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

Fd ConnectProxy::open_upstream(int client) {
  std::string request;
  char buffer[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kRequestCap) {
    const auto got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return Fd();
    request.append(buffer, static_cast<std::size_t>(got));
  }
  // "CONNECT host:port HTTP/1.1"
  const auto target_end = request.find(' ', 8);
  // "CONNECT " is 8 characters long, so "CONNECT example.org:443 HTTP/1.1" gives
  // "example.org:443". Any other request gives an empty target and ends in the 502 below.
  const std::string target =
      request.starts_with("CONNECT ") && target_end != std::string::npos ? request.substr(8, target_end - 8) : "";
  const auto colon = target.rfind(':');
  Fd upstream;
  if (colon != std::string::npos) {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
    // Only the port is used: whatever host was asked for, the connection goes to 127.0.0.1.
    upstream = connect_loopback(static_cast<std::uint16_t>(std::atoi(target.c_str() + colon + 1)));
  }
  if (!upstream) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return Fd();
  }
  if (!send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return Fd();
  return upstream;
}

Fd FarLink::open_upstream(int) {
  // The client has already been accepted, so it sees a connection that stays silent for this long.
  // The delay applies once, not to each piece of data.
  std::this_thread::sleep_for(delay_);
  return connect_loopback(to_);
}

}  // namespace cv::testkit
