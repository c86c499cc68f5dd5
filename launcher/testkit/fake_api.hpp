#pragma once
// The fake account API program (build/bin/moltrix-fake-api) running for one test: started on a free port,
// stopped at the end of the scope.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cv::testkit {

class FakeApi {
 public:
  // Extra arguments, for example {"--account", "ann:pw", "--launch-error", "launch-code-invalid"}.
  explicit FakeApi(std::vector<std::string> arguments = {});
  ~FakeApi();
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}"
  std::string base() const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace cv::testkit
