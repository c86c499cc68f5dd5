#pragma once
// Build hosts for tests: document roots made by moltrix-genbuild and real nginx hosts serving them over TLS.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit.hpp"

namespace cv::testkit {

// Runs moltrix-genbuild with `--out root` and further arguments; gives its JSON summary. Throws when it fails.
std::string run_genbuild(const std::filesystem::path& root, const std::string& args);

// nginx build hosts (tools/build-hosts.sh) serving one root on free loopback ports with the development
// certificate, HTTP/2, Range and ETag; stopped when the object goes. The constructor throws when they cannot start.
class NginxHosts {
 public:
  // `rates[i]`, when given, holds host i to that many bytes per second a connection (nginx limit_rate, "20k").
  explicit NginxHosts(const std::filesystem::path& root, int count = 1, const std::vector<std::string>& rates = {});
  ~NginxHosts();
  NginxHosts(const NginxHosts&) = delete;
  NginxHosts& operator=(const NginxHosts&) = delete;

  // "https://127.0.0.1:{port}", one per host.
  const std::vector<std::string>& bases() const { return bases_; }
  // The bases joined by commas, the form of the CDN setting.
  std::string cdn() const;
  // The body bytes host i has sent so far, from its access log.
  std::uint64_t bytes_sent(std::size_t host) const;

 private:
  TempDir state_;
  std::vector<std::string> bases_;
};

}  // namespace cv::testkit
