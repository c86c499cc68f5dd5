#include "root_host.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace cv::testkit {
namespace {

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

RootHost::RootHost(std::filesystem::path root) : root_(std::move(root)) {
  server_.handle([this](const SeenRequest& request) { return reply_for(request); });
}

std::string RootHost::base() const { return server_.url(""); }

void RootHost::answer(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_.insert_or_assign(path, std::move(reply));
}

int RootHost::count(std::string_view path) const {
  const auto seen = server_.requests();
  return static_cast<int>(std::ranges::count_if(seen, [&](const SeenRequest& r) { return path_of(r.target) == path; }));
}

Reply RootHost::reply_for(const SeenRequest& request) {
  const std::string path = path_of(request.target);
  {
    std::lock_guard lock(mutex_);
    if (const auto it = replies_.find(path); it != replies_.end()) return it->second;
  }
  if (path.find("..") != std::string::npos) return {.status = 404};
  std::ifstream file(root_ / std::filesystem::path(path).relative_path(), std::ios::binary);
  if (!file) return {.status = 404};
  std::ostringstream body;
  body << file.rdbuf();
  return {.body = body.str()};
}

}  // namespace cv::testkit
