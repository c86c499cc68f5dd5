#pragma once
// A name server on loopback, silent or answering late. Programs see it through `etc()` (ToolOptions::etc), which
// also sets the system's resolver to wait and ask again as the server's options say.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fs.hpp"
#include "testkit.hpp"

namespace cv::testkit {

struct NameServerOptions {
  // Every name's IPv4 address is 127.0.0.1 (and it has no IPv6 one), answered this long after the query; none:
  // no query is ever answered.
  std::optional<std::chrono::milliseconds> delay{};
  // This many queries, the first ones, get no answer.
  int drop = 0;
  // Names that do not exist (in small letters): the answer says so.
  std::vector<std::string> unknown{};
  // The resolver's options: by default the longest wait it allows, 30 s for the first try, doubling for each of
  // the five, longer than any test runs.
  std::string resolver_options = "timeout:30 attempts:5";
};

class NameServer {
 public:
  // Takes port 53 of a loopback address, which needs root.
  explicit NameServer(NameServerOptions options = {});
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // False when no loopback address had port 53 free for it (not root).
  bool serving() const { return static_cast<bool>(socket_); }
  // A resolv.conf naming only this server and an nsswitch.conf that asks the DNS after /etc/hosts.
  const std::filesystem::path& etc() const { return etc_.path(); }
  // Queries received so far.
  int queries();

 private:
  void serve(const std::stop_token& stop);

  NameServerOptions options_;
  Fd socket_;
  TempDir etc_;
  std::mutex mutex_;
  int queries_ = 0;
  std::jthread thread_;
};

}  // namespace cv::testkit
