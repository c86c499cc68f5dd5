/*
 * Answers requests in a fixed order of precedence: a scripted reply for the path wins, and
 * otherwise the file under the root is read afresh. The constructor hands `reply_for` to the
 * server as its handler, so it runs for the server while the test changes the scripts and the cut
 * through the other methods; `mutex_` guards that shared state. The counts come from the server's
 * own record of requests, so they include scripted answers and failures too.
 */
#include "root_host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace cv::testkit {
namespace {

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// The first byte a "bytes=N-" range asks for; 0 without one.
std::size_t range_start(const SeenRequest& request) {
  const std::string* range = request.header("Range");
  std::size_t start = 0;
  // For "bytes=100-" the digits between the prefix of 6 characters and the closing dash give 100.
  // A closed range such as "bytes=5-9" fails the test and "bytes=-" has no digits, so both leave 0
  // and get the whole file.
  if (range && range->starts_with("bytes=") && range->ends_with("-"))
    std::from_chars(range->data() + 6, range->data() + range->size() - 1, start);
  return start;
}

}  // namespace

RootHost::RootHost(std::filesystem::path root, std::uint16_t port)
    : root_(std::move(root)), server_(ServerOptions{.port = port}) {
  server_.handle([this](const SeenRequest& request) { return reply_for(request); });
}

std::string RootHost::base() const { return server_.url(""); }

void RootHost::answer(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_.insert_or_assign(path, std::move(reply));
}

void RootHost::forget(const std::string& path) {
  std::lock_guard lock(mutex_);
  replies_.erase(path);
}

void RootHost::cut_answers_after(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  cut_after_ = bytes;
}

int RootHost::count(std::string_view path) const {
  const auto seen = server_.requests();
  return static_cast<int>(std::ranges::count_if(seen, [&](const SeenRequest& r) { return path_of(r.target) == path; }));
}

Reply RootHost::reply_for(const SeenRequest& request) {
  const std::string path = path_of(request.target);
  std::optional<std::size_t> cut_after;
  {
    // The reply is copied out under the lock; the file is read after its release, so a large file
    // does not hold up `answer` or `forget`.
    std::lock_guard lock(mutex_);
    if (const auto it = replies_.find(path); it != replies_.end()) return it->second;
    cut_after = cut_after_;
  }
  if (path.find("..") != std::string::npos) return {.status = 404};
  // An absolute right-hand side would replace `root_` in the join, so the leading slash has to go
  // first.
  std::ifstream file(root_ / std::filesystem::path(path).relative_path(), std::ios::binary);
  if (!file) return {.status = 404};
  std::ostringstream read;
  read << file.rdbuf();
  const std::string body = read.str();
  const std::size_t start = range_start(request);
  if (start == 0) return {.body = body, .cut_after = cut_after};
  if (start >= body.size()) return {.status = 416};
  // For a body of 10 bytes and a start of 4 the header reads "bytes 4-9/10": the last position is
  // inclusive, hence the minus one.
  return {.status = 206,
          .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", start, body.size() - 1, body.size())}},
          .body = body.substr(start),
          .cut_after = cut_after};
}

}  // namespace cv::testkit
