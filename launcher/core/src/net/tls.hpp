#pragma once
// TLS towards the maker's servers: they present a self-signed certificate and are often addressed by bare IP,
// so no certificate authority is trusted and no host name is checked. A server is accepted exactly when the
// SHA-256 digest of its certificate equals a pin compiled into the launcher.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace cv::net {

// SHA-256 of a certificate's DER encoding.
using Pin = std::array<unsigned char, 32>;

// What a server whose certificate is not pinned is refused with.
inline constexpr std::string_view kPinMismatch = "certificate pin mismatch";

// The connection failed because the server's certificate is not pinned.
bool is_pin_mismatch(const Error& error);

// One pin per CERTIFICATE section, in the order of the text; other sections are skipped.
// Errors: "parse pinned certificate: ..." and "no certificate in the pin file".
Result<std::vector<Pin>> pins_from_pem(std::string_view pem);

// The server-certificate verifier. The handshake signatures are still checked by OpenSSL against the
// certificate's key, so a server must hold the private key of a pinned certificate.
class Pinned {
 public:
  explicit Pinned(std::vector<Pin> pins) : pins_(std::move(pins)) {}

  // Accepts an end-entity certificate (DER) whose digest equals a pin; chain, name and validity period are
  // deliberately not looked at. Fails with "certificate pin mismatch".
  Status verify_server_cert(std::span<const unsigned char> der) const;

  const std::vector<Pin>& pins() const { return pins_; }

 private:
  std::vector<Pin> pins_;
};

struct TlsConfig {
  std::shared_ptr<const Pinned> verifier{};
  // Application protocols offered in ALPN, in order; none unless a client adds them.
  std::vector<std::string> alpn{};
};

// TLS 1.2 and 1.3 with the verifier pinning the built-in certificate. Nothing at run time can change the pin.
Result<TlsConfig> tls_config();

// What the verifier saw during one handshake; lives as long as the connection attempt that uses it.
struct PinCheck {
  const TlsConfig* config = nullptr;
  bool refused = false;  // the verifier refused the server's certificate
};

// Applies the configuration to an OpenSSL client context (an SSL_CTX*, kept opaque here) just before its
// handshake: protocol versions, ALPN and the pinned verifier, whose verdict the handshake obeys.
Status apply_tls(void* ssl_ctx, PinCheck& check);

}  // namespace cv::net
