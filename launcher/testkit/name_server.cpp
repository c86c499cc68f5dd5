#include "name_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

namespace cv::testkit {

DeadNameServer::DeadNameServer() {
  for (int n = 1; n < 32 && !socket_; ++n) {
    const std::string address = fmt::format("127.53.0.{}", n);
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in bound{.sin_family = AF_INET, .sin_port = htons(53), .sin_addr = {}, .sin_zero = {}};
    ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) continue;
    socket_ = std::move(fd);
    // The longest wait the resolver allows: 30 s for the first try, doubling for each of the five.
    std::ofstream(etc_ / "resolv.conf") << "nameserver " << address << "\noptions timeout:30 attempts:5\n";
    std::ofstream(etc_ / "nsswitch.conf") << "hosts: files dns\n";
  }
}

int DeadNameServer::queries() {
  char query[512];
  while (::recv(socket_.get(), query, sizeof query, MSG_DONTWAIT) >= 0) ++queries_;
  return queries_;
}

}  // namespace cv::testkit
