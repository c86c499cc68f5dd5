#pragma once
// A stand-in for the HTTP GETs the update layer is given: answers from a table and records every request.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace cv::testkit {

class FakeFetch {
 public:
  using Function = std::function<Result<std::string>(const std::string& url, std::uint64_t cap)>;
  using DownloadFunction = std::function<Status(const std::string& url, std::uint64_t cap,
                                                const std::function<Status(std::string_view piece)>& sink)>;

  // Answers `url` with `body` (whatever its size: the caller's cap is not applied).
  void serve(const std::string& url, std::string body);
  // Every request for an unknown address fails like an unreachable host.
  Function function() const;
  // The same table for the package download: the body in one piece.
  DownloadFunction download() const;
  // (url, cap) of every request, in order.
  std::vector<std::pair<std::string, std::uint64_t>> requests() const;
  std::vector<std::string> urls() const;

 private:
  struct State {
    std::map<std::string, std::string> bodies;
    std::vector<std::pair<std::string, std::uint64_t>> requests;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An update feed document: {"version", "url", "signature" (the Base64 text of the signature file)}.
std::string feed_document(const std::string& version, const std::string& url, const std::string& signature_file);

}  // namespace cv::testkit
