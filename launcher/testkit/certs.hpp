#pragma once
// Certificates made at test time: EC P-256 pairs, self-signed or signed by a test authority, with chosen names
// and validity, and the pinned development pair the build made.

#include <chrono>
#include <string>
#include <vector>

namespace cv::testkit {

struct CertPair {
  std::string cert_pem;  // the certificate, then any chain certificates
  std::string key_pem;
};

struct CertSpec {
  std::string common_name = "localhost";
  // Subject alternative names, as "DNS:localhost" or "IP:127.0.0.1".
  std::vector<std::string> alt_names = {"DNS:localhost", "IP:127.0.0.1"};
  // Validity relative to now.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24 * 365);
  bool is_authority = false;
};

CertPair make_cert(const CertSpec& spec = {});
// A leaf signed by `authority` (made with is_authority); its PEM carries the authority's certificate as chain.
CertPair make_cert_signed_by(const CertPair& authority, const CertSpec& spec = {});

// The pinned development pair (CVTEST_CERT_DIR).
CertPair dev_cert();

}  // namespace cv::testkit
