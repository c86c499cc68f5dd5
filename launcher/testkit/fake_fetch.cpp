/*
 * Answers fetches from a table of bodies and logs each request. The functions it hands out share
 * the state and not the object, so they see bodies served later and may outlive the FakeFetch. No
 * lock guards that state, so calls from several threads must not overlap.
 */
#include "fake_fetch.hpp"

#include "digest.hpp"
#include "json.hpp"
#include "minisign_tool.hpp"

namespace cv::testkit {

void FakeFetch::serve(const std::string& url, std::string body) { state_->bodies[url] = std::move(body); }

FakeFetch::Function FakeFetch::function() const {
  return [state = state_](const std::string& url, std::uint64_t cap) -> Result<std::string> {
    // Recorded before the look-up, so a refused request is in the log too.
    state->requests.emplace_back(url, cap);
    const auto found = state->bodies.find(url);
    if (found == state->bodies.end()) return fail(Error("connection refused", ErrorKind::connect));
    return found->second;
  };
}

FakeFetch::DownloadFunction FakeFetch::download() const {
  // Wraps function(), so downloads use the same table and the same request log.
  return [fetch = function()](const std::string& url, std::uint64_t cap,
                              const std::function<Status(std::string_view)>& sink) -> Status {
    const auto body = CV_TRY(fetch(url, cap));
    return sink(body);
  };
}

std::vector<std::pair<std::string, std::uint64_t>> FakeFetch::requests() const { return state_->requests; }

std::vector<std::string> FakeFetch::urls() const {
  std::vector<std::string> urls;
  for (const auto& request : state_->requests) urls.push_back(request.first);
  return urls;
}

std::string feed_document(const std::string& version, const std::string& url, const std::string& signature_file) {
  return json::to_text(json::Ordered{{"version", version}, {"url", url}, {"signature", base64(signature_file)}});
}

}  // namespace cv::testkit
