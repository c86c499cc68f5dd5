#pragma once
// A name server on loopback that never answers. Programs see it through `etc()` (ToolOptions::etc), which also
// sets the system's resolver to wait for it as long as it can be made to (minutes per look-up), longer than any
// test runs.

#include <filesystem>

#include "fs.hpp"
#include "testkit.hpp"

namespace cv::testkit {

class DeadNameServer {
 public:
  // Takes port 53 of a loopback address, which needs root.
  DeadNameServer();

  // False when no loopback address had port 53 free for it (not root).
  bool serving() const { return static_cast<bool>(socket_); }
  // A resolv.conf naming only this server and an nsswitch.conf that asks the DNS after /etc/hosts.
  const std::filesystem::path& etc() const { return etc_.path(); }
  // Queries received so far.
  int queries();

 private:
  Fd socket_;
  TempDir etc_;
  int queries_ = 0;
};

}  // namespace cv::testkit
