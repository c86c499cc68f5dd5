#pragma once
// A build host for fault tests: the scripted HTTPS server serving the files of a document root (one made by
// moltrix-genbuild, say), from the byte a "Range: bytes=N-" asks for on, with chosen paths answered by scripted
// replies instead.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "https_server.hpp"

namespace cv::testkit {

class RootHost {
 public:
  // Listens on `port`, any free one for 0.
  explicit RootHost(std::filesystem::path root, std::uint16_t port = 0);

  // "https://127.0.0.1:{port}"
  std::string base() const;
  // Every later request for `path` (the request target without its query) gets `reply`.
  void answer(const std::string& path, Reply reply);
  // Requests for `path` are served from the folder again.
  void forget(const std::string& path);
  // Every later answer from a file ends after `bytes` body bytes, as behind a proxy that limits each connection.
  void cut_answers_after(std::size_t bytes);
  // Requests for `path` so far.
  int count(std::string_view path) const;
  HttpsServer& server() { return server_; }

 private:
  Reply reply_for(const SeenRequest& request);

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::optional<std::size_t> cut_after_;
  HttpsServer server_;  // last: its threads use the members above
};

}  // namespace cv::testkit
